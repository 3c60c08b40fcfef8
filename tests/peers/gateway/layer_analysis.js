// Layer analysis of the fake gateway (the vision service): a layer plan, or in style
// mode (max_layers 1) one whole-image "style" layer whose description holds the card.
// Knobs (POST /__control/state):
//   analysis_layers [..]    layers of a plan answer instead of the built-in three
//   analysis_style "text"   description of the style layer ("" answers no usable text)
//   analysis_route, analysis_model   route and model the answer names
'use strict';

module.exports = function register(gw) {
  gw.route('POST', '/v1/layers/analyze', (ctx) => {
    const body = ctx.json || {};
    if (!body.image_base64) return { status: 400, json: { error: '缺少图片' } };
    const w = Number(body.width) || 1024;
    const h = Number(body.height) || 1024;
    const meta = { route: gw.state.analysis_route || 'vision-main',
      model: gw.state.analysis_model || 'fake-vision-1', analysis_mode: 'plan' };
    if (Number(body.max_layers) === 1) {
      const style = gw.state.analysis_style !== undefined ? gw.state.analysis_style
        : '风格：极简商务；配色：蓝白冷调；光影：柔和顶光；氛围：干净专业';
      return { json: { ...meta, layers: [{ id: 'style', name: '整体视觉风格', type: 'element',
        bbox: { x: 0, y: 0, width: w, height: h }, description: style, generation_prompt: '' }] } };
    }
    const layers = gw.state.analysis_layers || [
      { id: 'bg', name: '背景', type: 'background', bbox: { x: 0, y: 0, width: w, height: h },
        description: '浅灰渐变背景' },
      { id: 'product', name: '商品主体', type: 'product',
        bbox: { x: Math.floor(w / 4), y: Math.floor(h / 4), width: Math.floor(w / 2),
          height: Math.floor(h / 2) }, description: '红色圆形商品', generation_prompt: '红色圆形商品，居中' },
      { id: 'title', name: '主标题', type: 'element',
        bbox: { x: 8, y: 4, width: w - 16, height: Math.floor(h / 6) }, description: '白色标题文字' },
    ];
    return { json: { ...meta, image_description: '  一张商品主图  ', layers } };
  });
};
