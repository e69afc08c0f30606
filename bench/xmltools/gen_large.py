#!/usr/bin/env python3
"""Writes a large MANUFACTURING schema and document for the xmltools benchmark.

usage: gen_large.py OUT_DIR [PAGES] [ELEMENTS_PER_PAGE] [PRODUCT]

PRODUCT defaults to Vesko; Orrin keeps the region size field at 0x0100, so its
images may exceed the 64 KiB that the field of the other products can describe.
"""
import os
import sys

out = sys.argv[1]
pages = int(sys.argv[2]) if len(sys.argv) > 2 else 250
per_page = int(sys.argv[3]) if len(sys.argv) > 3 else 24
product = sys.argv[4] if len(sys.argv) > 4 else "Vesko"

types = ["U8", "U16", "U32", "ByteArray", "ByteString", "CHAR", "CHAR_NULL_PAD", "IPAddress"]
values = {"U8": "5A", "U16": "1234", "U32": "89ABCDEF", "ByteArray": "0102030405060708",
          "ByteString": "A1B2C3D4", "CHAR": "bench", "CHAR_NULL_PAD": "bench-name", "IPAddress": "10.1.2.3"}
lengths = {"ByteArray": 8, "ByteString": 4, "CHAR": 8, "CHAR_NULL_PAD": 16}

schema = ['<?xml version="1.0" encoding="UTF-8"?>',
          '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:vx="urn:veldrun:xmltools">',
          '  <xs:simpleType name="hexText"><xs:restriction base="xs:string">'
          '<xs:pattern value="[0-9A-Fa-f]*"/></xs:restriction></xs:simpleType>']
for t in types + ["BIT"]:
    base = "xs:string" if t in ("CHAR", "CHAR_NULL_PAD", "IPAddress") else "hexText"
    schema.append('  <xs:complexType name="%s"><xs:simpleContent><xs:extension base="%s">'
                  '<xs:attribute name="FORMAT" type="xs:string"/></xs:extension></xs:simpleContent></xs:complexType>'
                  % (t, base))
schema.append('''  <xs:complexType name="PageType">
    <xs:sequence><xs:any processContents="skip" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>
    <xs:attribute name="NAME" type="xs:string" use="required"/>
    <xs:attribute name="ID" type="xs:string"/>
    <xs:attribute name="UNIT" type="xs:string"/>
  </xs:complexType>
  <xs:element name="MANUFACTURING">
    <xs:complexType>
      <xs:sequence><xs:element name="PAGE" type="PageType" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>
      <xs:attribute name="Product" type="xs:string" use="required"/>
      <xs:attribute name="SchemaVersion" type="xs:string" use="required"/>
      <xs:attribute name="RegionType" type="xs:string"/>
    </xs:complexType>
  </xs:element>''')
doc = ['<?xml version="1.0" encoding="UTF-8"?>',
       '<MANUFACTURING xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
       'xsi:noNamespaceSchemaLocation="large_mfg.xsd" Product="%s" SchemaVersion="1.0" RegionType="10">'
       % product]
for p in range(pages):
    name = "Page%d" % p
    schema.append('  <xs:complexType name="%s" vx:ID="%04X"><xs:sequence>' % (name, 0x100 + p))
    doc.append('  <PAGE NAME="%s" ID="%04X">' % (name, 0x100 + p))
    for e in range(per_page):
        if e % 8 == 7:
            schema.append('    <xs:element name="f%d" vx:TYPE="WORD" minOccurs="0"><xs:complexType><xs:sequence>'
                          '<xs:element name="lo" type="BIT" vx:LENGTH="4" minOccurs="0"/>'
                          '<xs:element name="hi" type="BIT" vx:LENGTH="4" vx:OFFSET="8" minOccurs="0"/>'
                          '</xs:sequence></xs:complexType></xs:element>' % e)
            doc.append('    <f%d><lo>A</lo><hi>5</hi></f%d>' % (e, e))
            continue
        t = types[e % len(types)]
        ln = ' vx:LENGTH="%d"' % lengths[t] if t in lengths else ""
        schema.append('    <xs:element name="f%d" type="%s"%s minOccurs="0"/>' % (e, t, ln))
        doc.append('    <f%d>%s</f%d>' % (e, values[t], e))
    schema.append('  </xs:sequence></xs:complexType>')
    doc.append('  </PAGE>')
schema.append('</xs:schema>')
doc.append('</MANUFACTURING>')
os.makedirs(out, exist_ok=True)
with open(os.path.join(out, "large_mfg.xsd"), "w") as f:
    f.write("\n".join(schema) + "\n")
with open(os.path.join(out, "large_mfg.xml"), "w") as f:
    f.write("\n".join(doc) + "\n")
print("%d pages, %d elements" % (pages, pages * per_page))
