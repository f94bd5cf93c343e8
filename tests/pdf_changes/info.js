// mutool run info.js in.pdf out.pdf KEY VALUE
// Sets the entry KEY of the document information dictionary (made when there is none) to the
// string VALUE, and saves the file incrementally.
var doc = new PDFDocument(scriptArgs[0]);
var info = doc.getTrailer().get("Info");
if (!info || info.isNull()) {
  info = doc.addObject(doc.newDictionary());
  doc.getTrailer().put("Info", info);
}
info.put(scriptArgs[2], doc.newString(scriptArgs[3]));
doc.save(scriptArgs[1], "incremental");
