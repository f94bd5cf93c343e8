// mutool run fill.js in.pdf out.pdf FIELD VALUE
// Fills the text field FIELD of the first page with VALUE, as a viewer's form filling does, and
// saves the file incrementally.
var doc = new PDFDocument(scriptArgs[0]);
var page = doc.loadPage(0);
var widgets = page.getWidgets();
for (var i = 0; i < widgets.length; ++i) {
  if (widgets[i].getLabel() == scriptArgs[2]) { widgets[i].setTextValue(scriptArgs[3]); widgets[i].update(); }
}
doc.save(scriptArgs[1], "incremental");
