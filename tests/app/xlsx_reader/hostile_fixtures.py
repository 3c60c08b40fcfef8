"""Writes the hand-built and hostile workbooks of the spreadsheet reader tests into the
folder given as the first argument; the second names a real workbook to cut short.

  truncated.xlsx     the first half of a real workbook
  not_zip.xlsx       plain text
  damaged.xlsx       a real workbook whose compressed sheet data is overwritten
  bomb_strings.xlsx  shared strings that inflate to 256 MiB (from about 250 KiB)
  bomb_sheet.xlsx    a sheet that inflates to 256 MiB of rows
  entity.xlsx        a sheet with a DOCTYPE that declares an external entity
  prefixed.xlsx      prefixed element names, an absolute workbook target, escapes,
                     phonetic runs, cells without references, an inline rich string
"""
import sys
import zipfile

out, real = sys.argv[1], sys.argv[2]

CT = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/'
      'package/2006/content-types"/>')
REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'


def rels(items):
    body = ''.join(f'<Relationship Id="{i}" Type="{REL}/{t}" Target="{target}"/>'
                   for i, t, target in items)
    return ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.'
            'openxmlformats.org/package/2006/relationships">' + body + '</Relationships>')


def workbook(path, sheet_xml, strings_xml=None, prefix='', workbook_target='xl/workbook.xml'):
    p = prefix + ':' if prefix else ''
    ns = f'xmlns:{prefix}="{MAIN}"' if prefix else f'xmlns="{MAIN}"'
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('[Content_Types].xml', CT)
        z.writestr('_rels/.rels', rels([('rId1', 'officeDocument', workbook_target)]))
        z.writestr('xl/workbook.xml',
                   f'<?xml version="1.0"?><{p}workbook {ns} xmlns:r="{REL}"><{p}sheets>'
                   f'<{p}sheet name="表一" sheetId="1" r:id="rId1"/></{p}sheets></{p}workbook>')
        items = [('rId1', 'worksheet', 'worksheets/sheet1.xml')]
        if strings_xml is not None:
            items.append(('rId2', 'sharedStrings', 'sharedStrings.xml'))
        z.writestr('xl/_rels/workbook.xml.rels', rels(items))
        for name, content in (('xl/worksheets/sheet1.xml', sheet_xml),
                              ('xl/sharedStrings.xml', strings_xml)):
            if content is None:
                continue
            if isinstance(content, str):
                z.writestr(name, content)
            else:  # a generator of chunks, streamed so nothing big is held here
                with z.open(name, 'w', force_zip64=True) as f:
                    for chunk in content:
                        f.write(chunk)


def repeated(head, unit, tail, total):
    yield head.encode()
    block = (unit * ((1 << 20) // len(unit))).encode()
    written = 0
    while written < total:
        yield block
        written += len(block)
    yield tail.encode()


data = open(real, 'rb').read()
open(f'{out}/truncated.xlsx', 'wb').write(data[:len(data) // 2])
with zipfile.ZipFile(real) as z:
    info = z.getinfo('xl/worksheets/sheet1.xml')
    start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
damaged = bytearray(data)
for i in range(start + 8, min(start + 8 + 64, start + info.compress_size)):
    damaged[i] ^= 0x5A
open(f'{out}/damaged.xlsx', 'wb').write(bytes(damaged))
open(f'{out}/not_zip.xlsx', 'w', encoding='utf-8').write('这不是表格，只是一段文字\n')

small_sheet = (f'<worksheet xmlns="{MAIN}"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c>'
               '</row></sheetData></worksheet>')
workbook(f'{out}/bomb_strings.xlsx', small_sheet,
         repeated(f'<sst xmlns="{MAIN}">', '<si><t>aaaaaaaaaaaaaaaa</t></si>', '</sst>', 256 << 20))
workbook(f'{out}/bomb_sheet.xlsx',
         repeated(f'<worksheet xmlns="{MAIN}"><sheetData><row><c t="inlineStr"><is><t>名称</t>'
                  '</is></c></row>', '<row><c t="inlineStr"><is><t>x</t></is></c></row>',
                  '</sheetData></worksheet>', 256 << 20))

workbook(f'{out}/entity.xlsx',
         '<?xml version="1.0"?><!DOCTYPE worksheet [<!ENTITY secret SYSTEM "file:///etc/passwd">'
         f'<!ENTITY word "展开">]><worksheet xmlns="{MAIN}"><sheetData>'
         '<row r="1"><c r="A1" t="inlineStr"><is><t>名称</t></is></c></row>'
         '<row r="2"><c r="A2" t="inlineStr"><is><t>&secret;&word;</t></is></c></row>'
         '</sheetData></worksheet>')

workbook(f'{out}/prefixed.xlsx',
         f'<x:worksheet xmlns:x="{MAIN}"><x:sheetData>'
         '<x:row><x:c t="s"><x:v>0</x:v></x:c><x:c t="s"><x:v>1</x:v></x:c>'
         '<x:c t="inlineStr"><x:is><x:r><x:t>备</x:t></x:r><x:r><x:t xml:space="preserve"> </x:t>'
         '</x:r><x:r><x:t>注</x:t></x:r></x:is></x:c></x:row>'
         '<x:row><x:c t="s"><x:v>2</x:v></x:c><x:c><x:v>7</x:v></x:c><x:c t="e"><x:v>#DIV/0!</x:v>'
         '</x:c><x:c t="s"><x:v>99</x:v></x:c></x:row>'
         '</x:sheetData></x:worksheet>',
         f'<x:sst xmlns:x="{MAIN}"><x:si><x:t>名称</x:t></x:si><x:si><x:t>数量</x:t></x:si>'
         '<x:si><x:r><x:t>第一行_x000D_</x:t></x:r><x:r><x:t xml:space="preserve">&#10;第二行</x:t>'
         '</x:r><x:rPh sb="0" eb="1"><x:t>ダイイチ</x:t></x:rPh></x:si></x:sst>',
         prefix='x', workbook_target='/xl/workbook.xml')
