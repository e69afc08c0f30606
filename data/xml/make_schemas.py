# One-off generator for our schemas (kept in the repo as data/xml/make_schemas.py).
import sys
COMMON = '''  <!-- Value types of data elements. Numbers are hexadecimal digits (decimal where FORMAT is dec). -->
  <xs:simpleType name="hexText">
    <xs:restriction base="xs:string"><xs:pattern value="[0-9A-Fa-f]*"/></xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="ipText">
    <xs:restriction base="xs:string"><xs:pattern value="[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}"/></xs:restriction>
  </xs:simpleType>
  <xs:attributeGroup name="fieldAttributes">
    <xs:attribute name="QUERY" type="xs:string"/>
    <xs:attribute name="FORMAT" type="xs:string"/>
    <xs:attribute name="INDEX" type="xs:string"/>
  </xs:attributeGroup>
''' + ''.join('''  <xs:complexType name="%s">
    <xs:simpleContent><xs:extension base="%s"><xs:attributeGroup ref="fieldAttributes"/></xs:extension></xs:simpleContent>
  </xs:complexType>
''' % (t, b) for t, b in [("U8","hexText"),("U16","hexText"),("U32","hexText"),("U64","hexText"),("BYTE","hexText"),
    ("WORD","hexText"),("DWORD","hexText"),("ByteArray","hexText"),("ByteString","hexText"),("BIT","hexText"),
    ("IPAddress","ipText"),("CHAR","xs:string"),("CHAR_NULL_PAD","xs:string"),("UNICHARV","xs:string"),
    ("STRING_20","xs:string"),("STRING_32","xs:string")])

HEAD = '''<?xml version="1.0" encoding="UTF-8"?>
<!-- %s
     Element properties: vx:TYPE (element kind of a parent), vx:LENGTH (units, bits for BIT,
     characters for strings), vx:OFFSET (bits for BIT children, bytes otherwise), vx:FORMAT (dec),
     vx:QUERY (TRUE: asked from the user). Pages of a MANUFACTURING image are the named complex
     types carrying vx:ID (and vx:UNIT for unit-specific pages). -->
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:vx="urn:veldrun:xmltools">
'''

def el(name, typ, default=None, extra=""):
    d = ' default="%s"' % default if default is not None else ""
    return '<xs:element name="%s" type="%s"%s%s minOccurs="0"/>' % (name, typ, extra, d)

def parent(name, kind, children, extra=""):
    inner = "\n".join("          " + c for c in children)
    return ('<xs:element name="%s" vx:TYPE="%s"%s minOccurs="0">\n        <xs:complexType>\n'
            '          <xs:sequence>\n%s\n          </xs:sequence>\n'
            '          <xs:attributeGroup ref="fieldAttributes"/>\n        </xs:complexType>\n      </xs:element>'
            % (name, kind, extra, inner.replace("          ", "            ")))

def seq(fields):
    return "\n".join("      " + f for f in fields)

def write(path, text):
    with open(path, "w") as f:
        f.write(text)

# ---------------------------------------------------------------- MANUFACTURING (expander, Vesko)
def mfg_page(name, pid, fields, unit=False):
    u = ' vx:UNIT="TRUE"' if unit else ""
    return ('  <xs:complexType name="%s" vx:ID="%s"%s>\n    <xs:sequence>\n%s\n    </xs:sequence>\n  </xs:complexType>\n'
            % (name, pid, u, seq(fields)))

mfg = HEAD % "MANUFACTURING region image of a Vesko expander (our own example schema)." + COMMON + '''
  <xs:complexType name="PageType">
    <xs:sequence><xs:any processContents="skip" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>
    <xs:attribute name="NAME" type="xs:string" use="required"/>
    <xs:attribute name="ID" type="xs:string"/>
    <xs:attribute name="UNIT" type="xs:string"/>
  </xs:complexType>
  <xs:complexType name="ConfigSetType">
    <xs:sequence><xs:element name="PAGE" type="PageType" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>
    <xs:attribute name="NAME" type="xs:string"/>
  </xs:complexType>
  <xs:simpleType name="ProductName">
    <xs:restriction base="xs:string">
      <xs:enumeration value="Dunmar"/><xs:enumeration value="Vesko"/><xs:enumeration value="Orrin"/>
      <xs:enumeration value="Orrin2"/><xs:enumeration value="Tolvan"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:element name="MANUFACTURING">
    <xs:complexType>
      <xs:choice minOccurs="0" maxOccurs="unbounded">
        <xs:element name="PAGE" type="PageType"/>
        <xs:element name="CONFIGSET" type="ConfigSetType"/>
      </xs:choice>
      <xs:attribute name="Product" type="ProductName" use="required"/>
      <xs:attribute name="SchemaVersion" type="xs:string" use="required"/>
      <xs:attribute name="RegionType" type="hexText"/>
    </xs:complexType>
  </xs:element>

''' + mfg_page("BoardInfo", "E007", [
    el("structVersion", "U16", "0001"),
    el("reserved", "U16", "0000"),
    el("fwRevision", "ByteString", "04020A00", ' vx:LENGTH="4"'),
    el("mfgRevision", "ByteString", "01000000", ' vx:LENGTH="4"'),
    el("timestamp", "U32", "00000000"),
    el("productName", "CHAR", "VESKO-24", ' vx:LENGTH="20"'),
    el("platformName", "STRING_32", "Example enclosure"),
]) + mfg_page("MfgHistory", "FF0F", [
    el("timestamp", "U32", "00000000"),
    el("rebuildCount", "U16", "0", ' vx:FORMAT="dec"'),
    el("operatorName", "UNICHARV", "factory", ' vx:LENGTH="16"'),
]) + mfg_page("ElementKinds", "0010", [
    parent("statusFlags", "BYTE", [
        el("enable", "BIT", "1", ' vx:LENGTH="1"'),
        el("mode", "BIT", "5", ' vx:LENGTH="3"'),
        el("level", "BIT", "A", ' vx:LENGTH="4"'),
    ]),
    parent("linkControl", "WORD", [
        el("speed", "BIT", "3", ' vx:LENGTH="3"'),
        el("width", "BIT", "8", ' vx:LENGTH="5" vx:OFFSET="4"'),
        el("autoNeg", "BIT", "1", ' vx:LENGTH="1" vx:OFFSET="15"'),
    ]),
    parent("powerControl", "DWORD", [
        el("budget", "BIT", "3FF", ' vx:LENGTH="10"'),
        el("profile", "BIT", "2", ' vx:LENGTH="2" vx:OFFSET="16"'),
        el("limit", "BIT", "7F", ' vx:LENGTH="8" vx:OFFSET="24"'),
    ]),
    el("counters", "DWORD", "1122334455667788", ' vx:LENGTH="2"'),
    el("macAddress", "ByteArray", "0050C2000001", ' vx:LENGTH="6"'),
    el("serialKey", "ByteString", "01020304", ' vx:LENGTH="4"'),
    el("managementAddress", "IPAddress", "192.168.10.20"),
    el("vendor", "CHAR", "VELD", ' vx:LENGTH="8"'),
    el("model", "CHAR_NULL_PAD", "EXP-24", ' vx:LENGTH="12"'),
    el("label", "UNICHARV", "bay", ' vx:LENGTH="16"'),
    el("fanCount", "U8", "6", ' vx:FORMAT="dec"'),
    el("maxTemperature", "U32", "85000", ' vx:FORMAT="dec"'),
    parent("portMap", "ByteArray", [
        el("firstPort", "U8", "04"),
        el("lastPort", "U8", "1B", ' vx:OFFSET="2"'),
        el("portMask", "U16", "F0F0", ' vx:OFFSET="4"'),
    ], ' vx:LENGTH="8"'),
    el("reserved", "U16", "0000"),
]) + mfg_page("UnitIdentity", "0020", [
    el("sasAddress", "U64", "5000C50000000000", ' vx:QUERY="TRUE"'),
    el("boardSerial", "CHAR_NULL_PAD", "SN000000", ' vx:LENGTH="16" vx:QUERY="TRUE"'),
    el("assemblyNumber", "U32", "1000", ' vx:FORMAT="dec" vx:QUERY="TRUE"'),
], unit=True) + "</xs:schema>\n"
write("vesko_mfg.xsd", mfg)

# ---------------------------------------------------------------- SBR (both switch generations)
def sbr_schema(product, soc_fill, pages, signature):
    page_types = '''  <xs:complexType name="PswSettings">
    <xs:sequence>
''' + seq([
        parent("portConfig", "DWORD", [
            el("portEnable", "BIT", "1", ' vx:LENGTH="1"'),
            el("linkWidth", "BIT", "10", ' vx:LENGTH="5" vx:OFFSET="4"'),
            el("linkSpeed", "BIT", "4", ' vx:LENGTH="3" vx:OFFSET="12"'),
        ]),
        el("maxPayload", "U16", "256", ' vx:FORMAT="dec"'),
        el("reserved", "U16", "0000"),
        el("tuning", "ByteArray", "0000000000000000", ' vx:LENGTH="8"'),
    ]) + '''
    </xs:sequence>
    <xs:attributeGroup ref="fieldAttributes"/>
  </xs:complexType>
'''
    soc = [
        parent("chipConfig", "DWORD", [
            el("clockMode", "BIT", "2", ' vx:LENGTH="2"'),
            el("spreadSpectrum", "BIT", "1", ' vx:LENGTH="1" vx:OFFSET="4"'),
            el("strapOverride", "BIT", "0", ' vx:LENGTH="8" vx:OFFSET="8"'),
        ]),
        el("refClockMhz", "U16", "100", ' vx:FORMAT="dec"'),
        el("socTuning", "ByteArray", "", ' vx:LENGTH="%d"' % soc_fill),
        el("sbrVersion", "U32", "01020304"),
    ]
    decls = ['''<xs:element name="sbrSettingsSoC" minOccurs="0">
        <xs:complexType>
          <xs:sequence>
%s
          </xs:sequence>
        </xs:complexType>
      </xs:element>''' % "\n".join("            " + f for f in soc)]
    for name in pages:
        if name.startswith("sbrSettingsPsw") and name != "sbrSettingsPswX2":
            decls.append('<xs:element name="%s" type="PswSettings" minOccurs="0"/>' % name)
        elif name == "sbrSettingsPswX2":
            decls.append('''<xs:element name="sbrSettingsPswX2" minOccurs="0">
        <xs:complexType><xs:sequence>%s</xs:sequence></xs:complexType>
      </xs:element>''' % el("x2Config", "U16", "0101"))
        elif name == "sbrPcieStnHwSettings":
            decls.append('''<xs:element name="sbrPcieStnHwSettings" minOccurs="0">
        <xs:complexType><xs:sequence>
            %s
            %s
            %s
        </xs:sequence></xs:complexType>
      </xs:element>''' % (el("stationMode", "U32", "00000003"),
                          parent("laneReversal", "WORD", [el("station0", "BIT", "0", ' vx:LENGTH="1"'),
                                                           el("station1", "BIT", "1", ' vx:LENGTH="1"')]),
                          el("stationTuning", "ByteArray", "00000000000000000000", ' vx:LENGTH="10"')))
        elif name == "sbrSettingsPsbSerdes":
            decls.append('''<xs:element name="sbrSettingsPsbSerdes" minOccurs="0">
        <xs:complexType><xs:sequence>
            %s
            %s
        </xs:sequence></xs:complexType>
      </xs:element>''' % (el("laneCount", "U32", "16", ' vx:FORMAT="dec"'),
                          el("equalization", "ByteString", "", ' vx:LENGTH="24"')))
        elif name == "sbrM0ProcessorImage":
            decls.append('''<xs:element name="sbrM0ProcessorImage" minOccurs="0">
        <xs:complexType><xs:sequence>
            %s
            %s
        </xs:sequence></xs:complexType>
      </xs:element>''' % (el("imageVersion", "U32", "00010000"),
                          el("code", "ByteString", "", ' vx:LENGTH="64"')))
    return (HEAD % ("SBR image of an %s switch (our own example schema)." % product) + COMMON + page_types + '''
  <xs:element name="SBR">
    <xs:complexType>
      <xs:sequence>
''' + "\n".join("      " + d for d in decls) + '''
      </xs:sequence>
      <xs:attribute name="Product" type="xs:string" use="required"/>
      <xs:attribute name="SchemaVersion" type="xs:string" use="required"/>
      <xs:attribute name="Signature" type="xs:string"/>
    </xs:complexType>
  </xs:element>
</xs:schema>
''')

write("orrin_sbr.xsd", sbr_schema("Orrin", 416 - 10, ["sbrPcieStnHwSettings"] + ["sbrSettingsPsw%d" % i for i in range(6)]
                                  + ["sbrSettingsPswX2", "sbrSettingsPsbSerdes"], None))
write("orrin2_sbr.xsd", sbr_schema("Orrin2", 384 - 10, ["sbrPcieStnHwSettings"] + ["sbrSettingsPsw%d" % i for i in range(9)]
                                   + ["sbrSettingsPsbSerdes", "sbrM0ProcessorImage"], None))
