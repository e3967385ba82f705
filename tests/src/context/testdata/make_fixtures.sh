#!/usr/bin/env bash
# Makes the document fixtures of the context tests with tools independent of our reader. Run it
# from this folder; the files it writes are committed. Needs: pandoc, python3 with python3-docx
# and python3-openpyxl (Debian packages), iconv.
#   pandoc           a Word and a PowerPoint file from Markdown
#   python3-docx     a Word file with a tab character, a tab stop and a table
#   openpyxl         an Excel workbook with inline strings, rewritten with zipfile to use a
#                    shared-string table
#   python3 zipfile  hand-made archives: an inline-string workbook, renamed slide entries, a
#                    code page 437 entry name, a zip bomb, and XML with document types
#   iconv            text in windows-1251, windows-1252 and UTF-16
set -euo pipefail
cd "$(dirname "$0")"
export SOURCE_DATE_EPOCH=1700000000

printf '# Notes\n\nFirst paragraph with *emphasis*.\n\nSecond paragraph &amp; more.\n\n| Name | Role |\n|------|------|\n| Ann | Lead |\n' \
  | pandoc -f markdown -t docx -o pandoc.docx
printf '# Agenda\n\n- Welcome\n- Plans\n\n# Results\n\nGrowth was strong.\n' \
  | pandoc -f markdown -t pptx -o pandoc.pptx

/usr/bin/python3 - <<'PY'
import docx, openpyxl, zipfile
from docx.enum.text import WD_TAB_ALIGNMENT
from docx.shared import Inches

d = docx.Document()
p = d.add_paragraph()
p.paragraph_format.tab_stops.add_tab_stop(Inches(2), WD_TAB_ALIGNMENT.LEFT)
p.add_run("Left")
p.add_run().add_tab()
p.add_run("Right")
t = d.add_table(rows=2, cols=2)
for r, row in enumerate([("A", "B"), ("C", "D")]):
    for c, value in enumerate(row):
        t.cell(r, c).text = value
d.add_paragraph("After the table")
d.save("tabs_and_table.docx")

wb = openpyxl.Workbook()
ws = wb.active
ws.append(["Name", "Score"])
ws.append(["Ann", 12])
ws.append(["Bob", None, "late"])
ws2 = wb.create_sheet("Second")
ws2.append([1, 2])
ws2.append([3, 4])
wb.save("openpyxl_inline.xlsx")

# The same workbook with its text in a shared-string table (what spreadsheet programs write):
# every inline string becomes an index, and "Bob" is stored as two formatted runs.
import re
strings = []
def to_shared(match):
    text = match.group(2)
    strings.append(text)
    return match.group(1) + ' t="s"><v>' + str(len(strings) - 1) + '</v></c>'
with zipfile.ZipFile("openpyxl_inline.xlsx") as source, zipfile.ZipFile("shared_strings.xlsx", "w", zipfile.ZIP_DEFLATED) as target:
    for info in source.infolist():
        data = source.read(info.filename)
        if info.filename.startswith("xl/worksheets/"):
            data = re.sub(r'(<c r="[A-Z]+[0-9]+")(?: t="inlineStr")><is><t>([^<]*)</t></is></c>', to_shared, data.decode()).encode()
        target.writestr(info, data)
    items = "".join("<si><r><t>Bo</t></r><r><t>b</t></r></si>" if s == "Bob" else f"<si><t>{s}</t></si>" for s in strings)
    target.writestr("xl/sharedStrings.xml", f'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="{len(strings)}">{items}</sst>')

def write(name, entries):
    with zipfile.ZipFile(name, "w", zipfile.ZIP_DEFLATED) as z:
        for entry, data in entries:
            z.writestr(entry, data)

SHEET = '<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>{}</sheetData></worksheet>'
write("inline_strings.xlsx", [
    ("xl/worksheets/sheet1.xml", SHEET.format(
        '<row r="1"><c r="A1" t="inlineStr"><is><t>Tom &amp; Jerry</t></is></c><c r="B1"><v>7</v></c></row>'
        '<row r="2"><c r="A2" t="inlineStr"><is><t>a</t></is></c><c r="B2"/><c r="C2" t="inlineStr"><is><t>c</t></is></c></row>')),
])
write("bad_shared_index.xlsx", [
    ("xl/sharedStrings.xml", '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' + "".join(f"<si><t>s{i}</t></si>" for i in range(5)) + "</sst>"),
    ("xl/worksheets/sheet1.xml", SHEET.format('<row><c t="s"><v>4</v></c><c t="s"><v>5</v></c></row>')),
])
write("empty_sheets.xlsx", [
    ("xl/worksheets/sheet1.xml", SHEET.format("")),
    ("xl/worksheets/sheet2.xml", SHEET.format('<row r="1"><c r="A1"/></row>')),
])

SLIDE = '<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>{}</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>'
write("renamed_slides.pptx", [
    ("ppt/slides/slideX.xml", SLIDE.format("unnumbered")),
    ("ppt/slides/slide10.xml", SLIDE.format("ten")),
    ("ppt/slides/slide2.xml", SLIDE.format("two")),
    ("ppt/slides/_rels/slide2.xml.rels", "<Relationships/>"),
    ("ppt/slides/slide1.xml", SLIDE.format("one")),
])

# An entry name that is not UTF-8 (no UTF-8 flag): 0x81 is "ü" in code page 437.
with zipfile.ZipFile("cp437_name.pptx", "w") as z:
    info = zipfile.ZipInfo("ppt/slides/slide1.xml")
    z.writestr(info, SLIDE.format("plain"))
    info = zipfile.ZipInfo("ppt/slides/slide\u00fc.xml")
    z.writestr(info, SLIDE.format("umlaut"))
data = bytearray(open("cp437_name.pptx", "rb").read())
# zipfile stored the name as UTF-8 with the UTF-8 flag; rewrite it as the single cp437 byte 0x81
# plus a padding "x" and clear the flag, in the local header and the central directory.
utf8 = "slide\u00fc.xml".encode()
cp437 = b"slide\x81x.xml"
assert len(utf8) == len(cp437)
for signature, flag_offset in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
    at = 0
    while (at := data.find(signature, at)) >= 0:
        name_at = data.find(utf8, at)
        if name_at >= 0 and name_at - at < 60:
            data[at + flag_offset] &= ~0x08 & 0xFF
            data[at + flag_offset + 1] &= ~0x08 & 0xFF
            data[name_at:name_at + len(cp437)] = cp437
        at += 4
open("cp437_name.pptx", "wb").write(bytes(data))

# A zip bomb: word/document.xml inflates to 100 MB of spaces but declares 1 KB in both headers.
size = 100 * 1000 * 1000
with zipfile.ZipFile("bomb.docx", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    z.writestr("word/document.xml", b" " * size)
data = bytearray(open("bomb.docx", "rb").read())
real = size.to_bytes(4, "little")
fake = (1024).to_bytes(4, "little")
local = data.find(b"PK\x03\x04")
assert data[local + 22:local + 26] == real
data[local + 22:local + 26] = fake
central = data.find(b"PK\x01\x02")
assert data[central + 24:central + 28] == real
data[central + 24:central + 28] = fake
open("bomb.docx", "wb").write(bytes(data))

DOC = '<?xml version="1.0"?>{}<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>{}</w:t></w:r></w:p></w:body></w:document>'
write("external_entity.docx", [
    ("word/document.xml", DOC.format('<!DOCTYPE w:document [<!ENTITY xxe SYSTEM "file:///etc/passwd">]>', "secret: &xxe;")),
])
laughs = "".join(f'<!ENTITY lol{i} "{("&lol" + str(i - 1) + ";") * 10}">' for i in range(1, 10))
write("billion_laughs.docx", [
    ("word/document.xml", DOC.format('<!DOCTYPE w:document [<!ENTITY lol0 "lol">' + laughs + ']>', "&lol9;")),
])
write("doctype_only.docx", [
    ("word/document.xml", DOC.format('<!DOCTYPE w:document [<!ENTITY x "y"> <!-- ] > -->]>', "kept &amp; shown")),
])
write("no_document.docx", [("word/other.xml", "<x/>")])
PY

printf 'Привет мир, как дела?\n' | iconv -f UTF-8 -t WINDOWS-1251 > cyrillic_1251.txt
printf 'Café déjà vu à Noël.\n' | iconv -f UTF-8 -t WINDOWS-1252 > latin_1252.txt
printf 'Grüße aus Köln\n' | iconv -f UTF-8 -t UTF-16 > utf16_bom.txt
