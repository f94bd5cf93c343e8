// mutool run edit.js in.pdf out.pdf WHAT
// Changes the document as a careless editor would and saves the file incrementally:
// content (rewrites the first page's content stream), mediabox, info (document title).
var doc = new PDFDocument(scriptArgs[0]);
var what = scriptArgs[2];
var page = doc.findPage(0);
if (what == "content") page.get("Contents").writeStream("1 0 0 rg 0 0 50 50 re f");
if (what == "mediabox") page.put("MediaBox", [0, 0, 600, 842]);
if (what == "info") doc.getTrailer().get("Info").put("Title", "da sua");
doc.save(scriptArgs[1], "incremental");
