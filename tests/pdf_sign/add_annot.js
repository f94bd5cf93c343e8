// mutool run add_annot.js in.pdf out.pdf KIND [big]
// Adds one annotation to the first page and saves the file incrementally.
var doc = new PDFDocument(scriptArgs[0]);
var page = doc.loadPage(0);
var kind = scriptArgs[2];
var big = scriptArgs.length > 3;
if (kind == "Link") {
  page.createLink([100, 100, 200, 120], "https://example.invalid/");
} else {
  var a = page.createAnnotation(kind);
  if (kind == "Ink") a.setInkList([[[110, 110], [150, 190], [190, 120]]]);
  else a.setRect(big ? [0, 0, 595, 600] : [100, 100, 200, 200]);
  if (kind == "FreeText") a.setContents("ghi chu");
  a.update();
}
doc.save(scriptArgs[1], "incremental");
