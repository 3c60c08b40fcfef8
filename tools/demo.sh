#!/usr/bin/env bash
# Every main job of the back end, offline, in one command: a throwaway CA, the project's
# own peers (fake gateway, fake model provider, plug-in simulator, Photoshop stand-ins), a
# model registry and a tiny cutout model, then the real server on free ports and each job
# through its HTTP API with curl. Prints every request, the answer's key fields and where
# each output went; stops everything it started (by pid) and leaves all it wrote in one
# folder.
#
# Usage: tools/demo.sh [FOLDER]
#   FOLDER  where everything goes (must be new or empty); default a fresh /tmp/zelvor-demo.*
# Settings: ZELVOR_DEMO_SERVER  the server executable (default build/server; build it with
# the README's quick-start command). Needs node, curl, jq, openssl and /usr/bin/python3
# with python3-pil and python3-onnx (tools/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
server_bin=${ZELVOR_DEMO_SERVER:-$repo/build/server}
python=/usr/bin/python3

if [ ! -x "$server_bin" ]; then
  echo "demo: $server_bin is missing; build it first (README, quick start)" >&2
  exit 1
fi
if [ $# -ge 1 ]; then
  demo=$1
  mkdir -p "$demo"
  if [ -n "$(ls -A "$demo")" ]; then
    echo "demo: $demo is not empty; name a new or empty folder" >&2
    exit 1
  fi
  demo=$(cd "$demo" && pwd)
else
  demo=$(mktemp -d /tmp/zelvor-demo.XXXXXX)
fi
mkdir -p "$demo"/{home,data,peers,input,logs,answers,fonts,photoshop/Applications,photoshop/saves}
# Whatever a tool keeps in the home folder (the ONNX Runtime its device id) stays here too.
export HOME=$demo/home

# ---- processes we start, stopped by pid on every way out ----------------------------
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap stop_all EXIT

fail() {
  echo "demo: FAILED: $*" >&2
  echo "demo: logs in $demo/logs" >&2
  exit 1
}

# Starts "$@" in the background with its output in logs/NAME.log.
start() {
  local name=$1
  shift
  "$@" > "$demo/logs/$name.log" 2>&1 &
  pids+=($!)
}

# Waits until logs/NAME.log has a line with TEXT; prints that line.
wait_line() {
  local name=$1 text=$2 line
  for _ in $(seq 1 300); do
    line=$(grep -m1 -F -- "$text" "$demo/logs/$name.log" 2>/dev/null || true)
    if [ -n "$line" ]; then
      echo "$line"
      return
    fi
    sleep 0.1
  done
  fail "$name never printed '$text' (see logs/$name.log)"
}

free_port() {
  $python -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# ---- the API through curl --------------------------------------------------------------
# call METHOD PATH [BODY]: prints the request, leaves the answer in $answer and its status in
# $status.
call() {
  local method=$1 path=$2 body=${3:-}
  echo
  if [ -n "$body" ]; then
    local shown
    shown=$(jq -c . <<< "$body")
    [ ${#shown} -le 400 ] || shown="${shown:0:300}… (${#shown} characters)"
    echo "\$ curl -X $method http://127.0.0.1:$api_port$path -d '$shown'"
    answer=$(curl -sS -o - -w '\n%{http_code}' -X "$method" -H 'Content-Type: application/json' \
      --data-binary "$body" "http://127.0.0.1:$api_port$path")
  else
    echo "\$ curl -X $method http://127.0.0.1:$api_port$path"
    answer=$(curl -sS -o - -w '\n%{http_code}' -X "$method" "http://127.0.0.1:$api_port$path")
  fi
  status=${answer##*$'\n'}
  answer=${answer%$'\n'*}
  save_answer "$method $path" "$body"
}
# Keeps the whole exchange in answers/NN-route.json (the printed lines show key fields only).
exchanges=0
save_answer() {
  exchanges=$((exchanges + 1))
  local name
  name=$(printf '%02d-%s' "$exchanges" "$(sed 's/^[A-Z]* \/api\///; s/[?].*//; s/[^A-Za-z0-9]/-/g' <<< "$1")")
  jq -n --arg request "$1" --arg body "${2:-}" --argjson status "${status:-0}" \
    --argjson answer "$(jq -c . <<< "$answer" 2> /dev/null || jq -n --arg t "$answer" '$t')" \
    '{request: $request, body: (try ($body | fromjson) catch $body), status: $status, answer: $answer}' \
    > "$demo/answers/$name.json"
}
# expect STATUS: the last call answered STATUS, else the demo fails with its answer.
expect() {
  [ "$status" = "$1" ] || fail "HTTP $status, wanted $1: $answer"
}
# show JQ...: prints "  key: value" for each jq path of the last answer.
show() {
  local q
  for q in "$@"; do
    printf '  %s: %s\n' "$q" "$(jq -c "$q" <<< "$answer")"
  done
}
# must JQ: the jq test holds for the last answer.
must() {
  jq -e "$1" <<< "$answer" > /dev/null || fail "answer does not satisfy $1: $answer"
}
# files_exist JQ: every path the jq expression yields is a file.
files_exist() {
  local f n=0
  while IFS= read -r f; do
    [ -f "$f" ] || fail "output $f is missing"
    echo "  file: $f"
    n=$((n + 1))
  done < <(jq -r "$1" <<< "$answer")
  [ "$n" -gt 0 ] || fail "no output files in $answer"
}
# poll_until_done PATH: GETs PATH every 0.1 s (at most 30 s) until its status is no longer
# "running"; leaves the last answer in $answer.
poll_until_done() {
  local path=$1
  for _ in $(seq 1 300); do
    answer=$(curl -sS "http://127.0.0.1:$api_port$path")
    [ "$(jq -r .status <<< "$answer")" = running ] || break
    sleep 0.1
  done
  echo
  echo "\$ curl http://127.0.0.1:$api_port$path   (polled until done)"
  status=200
  save_answer "GET $path"
}
section() {
  echo
  echo "==== $*"
}

section "set-up in $demo"

# A throwaway CA and a certificate for 127.0.0.1 and localhost, trusted only by this server.
(
  cd "$demo/peers"
  key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj '/CN=Zelvor demo CA' \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req $key -keyout server.key -out server.csr -subj '/CN=127.0.0.1'
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -out server.pem -extfile server.ext
) > "$demo/logs/ca.log" 2>&1 || fail "openssl (see logs/ca.log)"
ca=$demo/peers/ca.pem
echo "CA: $ca"

start fake-gateway node tests/peers/fake_gateway.js --cert "$demo/peers/server.pem" \
  --key "$demo/peers/server.key"
ready=$(wait_line fake-gateway "[fake-gateway] READY")
gateway_port=$(sed -n 's/.* port=\([0-9]*\) .*/\1/p' <<< "$ready")
echo "fake gateway: https://127.0.0.1:$gateway_port (pid ${pids[-1]})"

start fake-provider node tests/peers/fake_openai_provider.js --port 0 \
  --cert "$demo/peers/server.pem" --key "$demo/peers/server.key"
ready=$(wait_line fake-provider "[fake-provider] READY")
provider_port=${ready##*port=}
provider=https://127.0.0.1:$provider_port
echo "fake model provider: $provider (pid ${pids[-1]})"

# The model registry: a vision model that locates texts and a text model for scripts.
registry=$demo/data/models.json
jq -n --arg url "$provider/v1" '[
  {id: "locator", name: "文字定位（演示）", url: $url, apiKey: "sk-demo-key-0123456789"},
  {id: "agent-answer", name: "脚本助手（演示）", url: $url, apiKey: "sk-demo-key-0123456789"}]' \
  > "$registry"
echo "model registry: $registry"

# A tiny cutout model: logits = 6 - 12·G/255 (a 1×1 convolution over the normalised planes),
# so a white ground is cut away and a red product kept.
mkdir -p "$demo/data/models"
$python tests/app/batch_cutout/make_models.py linear "$demo/data/models/birefnet-general.onnx" \
  0 "$(awk 'BEGIN{print -12*0.224}')" 0 "$(awk 'BEGIN{print -12*0.456+6}')" \
  > "$demo/logs/model.log" 2>&1 || fail "make_models.py (see logs/model.log)"
echo "cutout model: $demo/data/models/birefnet-general.onnx"

# Fonts: the two CJK faces the text edit matches against (a small, fast font index).
for f in NotoSansCJK-Bold.ttc NotoSansCJK-Regular.ttc; do
  ln -s "/usr/share/fonts/opentype/noto/$f" "$demo/fonts/$f"
done

# Input pictures: a product card with a title and a price, and a red product on white.
$python - "$demo/input" <<'EOF' || fail "drawing the input pictures"
import sys
from PIL import Image, ImageDraw, ImageFont
out = sys.argv[1]
bold = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"
card = Image.new("RGB", (640, 420), (250, 243, 230))
d = ImageDraw.Draw(card)
d.text((48, 36), "限时特惠", font=ImageFont.truetype(bold, 60), fill=(120, 40, 20))
d.text((48, 220), "¥99", font=ImageFont.truetype(bold, 110), fill=(214, 30, 40))
card.save(out + "/price-card.png")
product = Image.new("RGB", (800, 600), (255, 255, 255))
ImageDraw.Draw(product).ellipse((220, 120, 580, 480), fill=(210, 30, 30))
product.save(out + "/product.png")
EOF
echo "inputs: $demo/input/price-card.png, $demo/input/product.png"

# The template batch: a template file (Photoshop itself is the stand-in, so any bytes do),
# a spreadsheet with one row per document, and a picture for the image layer.
printf '8BPS demo template' > "$demo/input/主图模板.psd"
$python - "$demo/input/商品表.xlsx" "$demo/input/product.png" <<'EOF' || fail "writing the spreadsheet"
import sys, zipfile
from xml.sax.saxutils import escape
path, picture = sys.argv[1], sys.argv[2]
rows = [["标题", "价格", "图片"], ["夏日上新", "¥129", picture], ["清仓特卖", "¥59", picture]]
def cell(r, c, v):
    ref = "ABC"[c] + str(r + 1)
    return f'<c r="{ref}" t="inlineStr"><is><t>{escape(v)}</t></is></c>'
sheet = "".join(f'<row r="{r + 1}">' + "".join(cell(r, c, v) for c, v in enumerate(row)) + "</row>"
                for r, row in enumerate(rows))
ns = "http://schemas.openxmlformats.org/"
parts = {
  "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
    '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>',
  "_rels/.rels": f'<Relationships xmlns="{ns}package/2006/relationships">'
    f'<Relationship Id="rId1" Type="{ns}officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
  "xl/workbook.xml": f'<workbook xmlns="{ns}spreadsheetml/2006/main" xmlns:r="{ns}officeDocument/2006/relationships">'
    '<sheets><sheet name="商品" sheetId="1" r:id="rId1"/></sheets></workbook>',
  "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{ns}package/2006/relationships">'
    f'<Relationship Id="rId1" Type="{ns}officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
  "xl/worksheets/sheet1.xml": f'<worksheet xmlns="{ns}spreadsheetml/2006/main"><sheetData>{sheet}</sheetData></worksheet>',
}
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in parts.items():
        z.writestr(name, '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' + text)
EOF
echo "template and spreadsheet: $demo/input/主图模板.psd, $demo/input/商品表.xlsx"

# Photoshop for scripts: the stand-in osascript runs them on a fake document.
mkdir -p "$demo/photoshop/Applications/Adobe Photoshop 2026.app"
jq -n '{mode: "photoshop", document: {active: 4, layers: [
  {id: 1, name: "文案", kind: "group", layers: [
    {id: 2, name: "主标题", kind: "text", text: "夏日上新", color: "000000"},
    {id: 3, name: "价格", kind: "text", text: "¥129", color: "000000"}]},
  {id: 4, name: "背景", kind: "pixel"}]}}' > "$demo/photoshop/document.json"

# The server on free ports; a port taken by someone else between the choice and the bind
# ends that start with status 3, and the next try takes fresh ports.
for attempt in 1 2 3; do
  api_port=$(free_port)
  bridge_port=$(free_port)
  ws_port=$(free_port)
  start server env \
    ZELVOR_APP_DATA_DIR="$demo/data" \
    ZELVOR_PORT="$api_port" ZELVOR_BRIDGE_PORT="$bridge_port" ZELVOR_BRIDGE_WS_PORT="$ws_port" \
    ZELVOR_GATEWAY_BASE_URL="https://127.0.0.1:$gateway_port" \
    ZELVOR_DIRECT_BASE_URL="https://localhost:$gateway_port" \
    ZELVOR_CA_BUNDLE="$ca" \
    OMBRIX_MODELS_FILE="$registry" \
    ZELVOR_FONT_DIRS="$demo/fonts" \
    ZELVOR_TEST_OSASCRIPT="$repo/tests/peers/photoshop/osascript" \
    ZELVOR_TEST_APPLICATIONS_DIR="$demo/photoshop/Applications" \
    FAKE_PS_STATE="$demo/photoshop/document.json" \
    "$server_bin"
  server_pid=${pids[-1]}
  for _ in $(seq 1 300); do
    grep -q -F "[server] READY" "$demo/logs/server.log" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q -F "[server] READY" "$demo/logs/server.log" &&
    ! grep -q -F "Bridge init failed" "$demo/logs/server.log"; then
    break
  fi
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  unset 'pids[-1]'
  [ "$attempt" -lt 3 ] || fail "the server did not start (see logs/server.log)"
  mv "$demo/logs/server.log" "$demo/logs/server-attempt-$attempt.log"
done
echo "server: http://127.0.0.1:$api_port (pid $server_pid), bridge $bridge_port/$ws_port, log $demo/logs/server.log"

start plugin-sim node tests/peers/plugin_sim.js --http-port "$bridge_port" --ws-port "$ws_port" \
  --save-dir "$demo/photoshop/plugin-saves"
sim_pid=${pids[-1]}
wait_line plugin-sim "SIM READY" > /dev/null
echo "plug-in simulator connected (pid $sim_pid)"

section "health and sign-in (account on the fake gateway)"
call GET /api/health
expect 200
show .version
call POST /api/auth/login '{"email": "designer@example.com", "password": "correct-horse-1"}'
expect 200
show .uid .energy_balance
call GET /api/bridge/status
expect 200
must '.photoshop_connected == true'
show .photoshop_connected .bridge_port .ws_port

section "text-to-image generation, placed in Photoshop"
call POST /api/generate '{"workflow": "gpt-image", "prompt": "白底新品主图，柔和棚拍光", "count": 1, "size": "1024x1024"}'
expect 200
show .task_id .status
task=$(jq -r .task_id <<< "$answer")
poll_until_done "/api/generate/status?task_id=$task"
must '.status == "completed"'
show .status .result.output_dir .result.image_sizes
files_exist '.result.paths[]'
paths=$(jq -c .result.paths <<< "$answer")
call POST /api/bridge/command "{\"type\": \"import-results\", \"payload\": {\"file_paths\": $paths}}"
expect 200
must '.result.ok == true'
show .result.ok

section "layer split (a remote layer job, grouped here by role), placed in Photoshop"
call POST /api/generate "{\"workflow\": \"image-layer-split\", \"references\": [\"$demo/input/product.png\"], \"prompt\": \"拆成背景和主体\"}"
expect 200
must '.status == "completed"'
show .job_id .layer_count .result_dir '[.layers[] | {name, semantic_role}]'
files_exist '.paths[]'
stack=$(jq -c '{type: "import-layer-stack", payload: {layers: [.layers[] | {file_path, name}],
  width, height, group_name: "拆层结果"}}' <<< "$answer")
call POST /api/bridge/command "$stack"
expect 200
must '.result.ok == true'
show .result.ok

section "batch text edit: 「¥99」 → 「¥129」 on a drawn card"
call POST /api/batch-edit/scan "{\"files\": [\"$demo/input/price-card.png\"]}"
expect 200
show '[.tasks[] | {id, bbox}]'
# The fake vision model answers with the block that holds the price (the one lowest down).
block=$(jq '[.tasks | to_entries[] | {n: (.key + 1), y: .value.bbox[1]}] | max_by(.y) | .n' <<< "$answer")
reply=$(jq -n --argjson i "$block" '[{i: $i, original: "¥99", new: "¥129"}] | tostring')
curl -sS --cacert "$ca" -X POST "$provider/script" --data-binary "{\"replies\": [$(jq -c . <<< "$reply")]}" > /dev/null
echo "  (the fake vision model will name block $block)"
call POST /api/batch-edit/instruction "{\"files\": [\"$demo/input/price-card.png\"], \"instruction\": \"把¥99改成¥129\", \"model\": \"locator\"}"
expect 200
must '.total_changes == 1 and .errors == []'
show .total_changes .output_dir '.images[0].changes'
files_exist '.outputs[].output'
# The picture: the title block is untouched, the price block changed.
$python - "$demo/input/price-card.png" "$(jq -r '.outputs[0].output' <<< "$answer")" <<'EOF' ||
import sys
from PIL import Image, ImageChops
before, after = (Image.open(p).convert("RGB") for p in sys.argv[1:3])
title, price = (40, 30, 300, 125), (40, 250, 420, 370)
assert ImageChops.difference(before.crop(title), after.crop(title)).getbbox() is None, "title changed"
assert ImageChops.difference(before.crop(price), after.crop(price)).getbbox(), "price unchanged"
EOF
  fail "the edited card is not what was asked for"

section "background removal"
call GET /api/model/status
expect 200
must '.installed and .ready'
show .installed .ready .model_file
call POST /api/generate "{\"workflow\": \"batch-cutout\", \"files\": [\"$demo/input/product.png\"], \"background\": \"transparent\"}"
expect 200
show .count .image_sizes
files_exist '.paths[]'
# The picture: the white ground is cut away, the red product kept.
$python - "$(jq -r '.paths[0]' <<< "$answer")" <<'EOF' || fail "the cutout is not a cutout"
import sys
from PIL import Image
cut = Image.open(sys.argv[1])
assert cut.mode == "RGBA" and cut.getpixel((10, 10))[3] < 8 and cut.getpixel((400, 300))[3] > 240
EOF

section "template batch from a spreadsheet (Photoshop stand-in)"
kill -TERM "$sim_pid" && wait "$sim_pid" 2>/dev/null || true
jq -n '{layers: [{id: 11, name: "标题", kind: "text"}, {id: 12, name: "价格", kind: "text"},
  {id: 13, name: "主图", kind: "smartObject"}]}' > "$demo/photoshop/template-layers.json"
start photoshop-sim node tests/peers/psd_photoshop_sim.js --http-port "$bridge_port" \
  --ws-port "$ws_port" --save-dir "$demo/photoshop/saves" --script "$demo/photoshop/template-layers.json"
wait_line photoshop-sim "SIM READY" > /dev/null
call POST /api/psd-template/import "{\"source_path\": \"$demo/input/主图模板.psd\", \"name\": \"主图模板\"}"
expect 200
template=$(jq -r .template.template_id <<< "$answer")
show .template.template_id .template.name
call POST /api/psd-template/layer-tree "{\"template_id\": \"$template\"}"
expect 200
show .document_name '[.layers[] | {id, name, kind}]'
call POST /api/psd-template/save-config "{\"template_id\": \"$template\", \"variables\": [
  {\"ps_id\": 11, \"type\": \"text\", \"label\": \"标题\", \"excel_field_key\": \"标题\"},
  {\"ps_id\": 12, \"type\": \"text\", \"label\": \"价格\", \"excel_field_key\": \"价格\"},
  {\"ps_id\": 13, \"type\": \"image\", \"label\": \"主图\", \"excel_field_key\": \"图片\"}],
  \"field_definitions\": [{\"key\": \"标题\"}, {\"key\": \"价格\"}, {\"key\": \"图片\"}]}"
expect 200
show .ok
call POST /api/psd-batch/start "{\"template_id\": \"$template\", \"excel_path\": \"$demo/input/商品表.xlsx\"}"
expect 200
show .job_id .row_count
job=$(jq -r .job_id <<< "$answer")
poll_until_done "/api/psd-batch/status?job_id=$job"
must '.status == "completed" and .ok_count == 2'
show .status .ok_count .output_dir '[.rows[] | {index, status}]'
files_exist '.rows[].output_path // empty'

section "a script from one sentence, run in Photoshop (osascript stand-in)"
# The fake model "agent-answer" answers with the JSON after ANSWER: in the request.
sentence='把主标题改成金色\nANSWER:[{"action": "set_fill", "layer": "主标题", "color": "金色"}]'
call POST /api/script/nl "$(jq -n --arg r "$(printf '%b' "$sentence")" '{request: $r, model: "agent-answer"}')"
expect 200
show .actions .layer_hint .rollback_hint '.code | length'
code=$(jq -c '{code}' <<< "$answer")
call POST /api/script/run-generated "$code"
expect 200
show .output
echo "  Photoshop stand-in's title colour now: $(jq -r '.document.layers[0].layers[0].color' "$demo/photoshop/document.json")"
[ "$(jq -r '.document.layers[0].layers[0].color' "$demo/photoshop/document.json")" = FFD700 ] ||
  fail "the script did not change the title colour"

section "done"
stop_all
echo "Everything this demo wrote is in $demo:"
echo "  data folder (settings, caches, models, batch-edit and cutout outputs, records): $demo/data"
echo "  home (~/Pictures/Zelvor电商: generated images, layer-split results): $demo/home"
echo "  every request and its whole answer: $demo/answers"
echo "  logs of the server and the peers: $demo/logs"
