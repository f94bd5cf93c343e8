// What the rules of the change analysis share: how two copies of an object compare, the fields
// and their values, locks and appearances, and what a list of annotations or fields may gain (with
// what note or overlay). The rules of each role are in role_rules.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/pdf/objects.h"
#include "internal/pdf/one_reading.h"
#include "internal/pdf/pages.h"
#include "internal/pdf/paint_over.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/revisions.h"
#include "internal/pdf/signatures.h"

namespace pdf {

// The markup annotation subtypes that may be added on top of a page without a signature.
const std::set<std::string, std::less<>>& markupSubtypes();

// "<subject> bị sửa khóa /<key>" for a key, not ignored, whose values differ (equalObj, a's
// references read in ra and b's in rb when both are given); empty when none does.
std::string diffDictExcept(const Dict& a, const Dict& b, const std::vector<std::string_view>& ignored,
                           std::string_view subject, Reader* ra = nullptr, Reader* rb = nullptr);

// What a changed object is, for the problem that names it: its /Type (or a stream's /Subtype), else
// the kind of value.
std::string describe(const Object& o);

// What a certifying signature of the signed revision allows afterwards: 0 when the document is
// not certified, else its DocMDP level (1 no changes, 2 form filling and signing, 3 also
// annotations). A signature dictionary named by the catalog's /Perms /DocMDP certifies when one of
// its references uses the DocMDP transform; a level outside 1 to 3 counts as 2.
int certificationLevel(Reader& r, const Object& catalog);

// The fields that the signatures of the signed revision lock (FieldMDP): by the signature
// field's /Lock and by the signature's FieldMDP references.
struct FieldLocks {
  bool all = false;
  std::set<std::string> named;                   // /Include
  std::vector<std::set<std::string>> allExcept;  // one set per /Exclude

  void add(Reader& r, const Object& lock) {
    Object d = r.R(lock);
    if (!d.IsDict()) return;
    Object action = r.R(d.GetDict().Get("Action"));
    std::set<std::string> names;
    Object fields = r.R(d.GetDict().Get("Fields"));
    if (const Array* a = fields.GetArray()) {
      for (const Object& f : *a) {
        Object t = r.R(f);
        if (const String* s = t.GetString()) names.insert(DecodeTextString(s->B));
      }
    }
    if (action.IsName("All")) {
      all = true;
    } else if (action.IsName("Include")) {
      named.insert(names.begin(), names.end());
    } else if (action.IsName("Exclude")) {
      allExcept.push_back(std::move(names));
    }
  }

  bool locked(const std::string& name) const {
    if (all || named.count(name)) return true;
    // A field named is locked with every field below it ("Form" locks "Form.Amount").
    for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
      if (named.count(name.substr(0, dot))) return true;
    }
    for (const auto& except : allExcept) {
      if (!except.count(name)) return true;
    }
    return false;
  }
};

// Calls fn for every field dictionary of a field tree and their kids, each object once, twenty
// levels deep at most.
// Objects that `other` places as r does are taken from it (ResolveShared).
void forEachField(Reader& r, Reader* other, const Object& fields,
                  const std::function<void(const Object& entry, const Dict& d)>& fn);

// Texts of the certification rules.
constexpr const char* kNoChangesAllowed = "chữ ký chứng thực không cho phép thay đổi";
constexpr const char* kFormsAndSigningOnly = "chữ ký chứng thực chỉ cho phép điền biểu mẫu và ký";

// What an entry that a page's /Annots or the form's /Fields gained is in the newest revision,
// found once for the file: the check of every earlier signature asks it of the entries added after
// that signature, so a file of n signatures would otherwise work it out n times over.
struct AddedEntry {
  Object resolved;              // the entry's object in the newest revision
  bool sigWidget = false;       // a signature field or widget (isSigFieldOrWidget)
  bool timestampShape = false;  // a document timestamp shown nowhere, where timestampNew are new
  std::vector<std::int64_t> timestampNew;
  std::string subtype;
  double area = 0;                   // of its /Rect
  bool invisible = false;            // of a signature widget only
  bool carriesListed = false;        // of a signature widget only
  std::vector<const Page*> holding;  // pagesHolding, of an indirect entry
};

struct ChangeCtx {
  Reader& oldR;
  Reader& newR;
  RevInfo revs;
  // The ranges of every usable signature of the whole file.
  const std::set<std::array<std::int64_t, 4>>& sigRanges;
  // Widgets that their signature field names in /Kids, by number, with that field (a widget need
  // not name its field by /Parent); of the newest revision, so shared by the file's checks.
  std::map<std::int64_t, Dict>& sigKidField;
  // The pages of the newest revision by object number.
  const std::map<std::int64_t, Page>& pageOf;
  // The facts of the indirect entries lists gained, by number, shared by the file's checks.
  std::map<std::int64_t, AddedEntry>& added;
  int level = 0;  // certification of the signed revision (0: none)
  std::vector<std::string> notes;
  std::vector<std::string> overlays;
  bool sigAdded = false;    // a signature was added or filled in later
  bool tsAdded = false;     // a document timestamp was added in a new field
  bool otherAdded = false;  // the list just judged gained an entry that is no document timestamp
  // The annotations nobody signed that appeared on each page since the signature, by page object
  // number: together they may hide as much as one large one.
  struct PageCover {
    double area = 0;  // the sum of their areas
    double page = 0;  // the page's own area
    double largest = 0;
    std::string subtype;  // of the largest
    bool large = false;   // one alone covers most of the page (its overlay given already)
    std::set<std::int64_t> counted;
  };
  std::map<std::int64_t, PageCover> covered;
  bool formFilled = false;  // a form field other than a signature was filled in
  // What later signers and filled fields show on the pages that show it: judged at the end by what
  // it paints over.
  std::vector<LaterAppearance> laterPaint;
  const base::Context* stop = nullptr;  // ends the judgement of what they paint over

  // A value of the signed revision; what it shares with the newest is read once for the file.
  Object oldValue(const Object& v) { return ResolveShared(oldR, newR, v); }
  // A value read in r, one of the two revisions (of the signed one through oldValue).
  Object in(Reader& r, const Object& v) { return &r == &oldR ? oldValue(v) : r.R(v); }

  // The field that holds a widget: its /Parent, else the signature field naming it in /Kids.
  Object parentOf(Reader& r, const Dict& d, std::int64_t num);

  // The value of a field or widget, looked up its /Parent chain (ten dictionaries at most).
  Object fieldValue(Reader& r, const Dict& d, std::int64_t num);

  // The field type of a field or widget, inherited along its /Parent chain; empty when none.
  std::string fieldType(Reader& r, const Dict& d, std::int64_t num);
  // The value of key at the nearest of d and its /Parent chain (ten levels) that has the key with
  // a value wanted accepts; null when none does.
  Object inherited(Reader& r, const Dict& d, std::int64_t num, const char* key, bool (*wanted)(const Object&));

  // The full name of a field: the /T of it and its ancestors joined by dots.
  std::string fullName(Reader& r, const Dict& d);

  static std::int64_t numOf(const Object& entry);

  bool isSigFieldOrWidget(const Object& entry);

  // The widget's value is one of the file's listed signatures (a sound ByteRange of its own)...
  // Where the newest copy of object num was written: its own offset, or that of its object
  // stream; -1 when neither is known.
  std::int64_t writtenAt(std::int64_t num) const;

  // ...and that signature covers the widget as it stands now: a widget that a later update made or
  // changed shows nothing that signature signed, whatever value it names.
  bool carriesListedSignature(const Dict& widget, std::int64_t num);

  // The number is free or absent in the signed revision: an object the update made.
  bool isNew(std::int64_t num) const;

  // A document timestamp in a field of its own that the update made: the field and its widget
  // new, the field's own value a new signature dictionary of a document timestamp, and every
  // widget of it invisible.
  bool docTimestamp(const Object& entry);
  // The same but for the objects that must be new for it, which it gives in mustBeNew instead.
  bool docTimestampShape(const Object& entry, std::vector<std::int64_t>& mustBeNew);

  // The facts of an entry a list gained: of the file's table for an indirect one, else worked out
  // into scratch.
  const AddedEntry& addedFacts(const Object& entry, AddedEntry& scratch);

  // Fills sigKidField from the newest field tree.
  void findSigKids(const Object& fields);

  // |width × height| of a rectangle; infinite (covering any page) unless it is four finite numbers.
  static double rectArea(Reader& r, const Object& rect);
  // |width × height| of a page's crop box; 0 without a page, the smallest positive double for a
  // page whose area does not multiply out.
  static double pageArea(const Page* page);
  // The /Subtype name of an annotation of the newest revision; empty when none.
  std::string subtypeOf(const Dict& d);
  // The pages of the newest revision that show a widget: those whose /Annots name it, else its
  // /P; none when neither does.
  std::vector<const Page*> pagesHolding(const Dict& widget, std::int64_t num);
  // A field signed or filled later that shows: its new appearance in the place of the old one, on
  // each page that shows it.
  void shownOnItsPages(const Dict& widget, std::int64_t num);
  // What a later signer shows on the pages `on` (its widget, its further stamps); replaces: it
  // stands in the place of object num of the signed revision.
  void paints(const std::vector<const Page*>& on, const Dict& d, std::int64_t num, bool replaces);

  // A widget that cannot be seen: hidden / not viewable by its flags, or a Rect without area and
  // nothing to draw (no normal appearance, or only ones with an empty BBox).
  bool invisible(const Dict& widget);

  // The entry is an object a later signed revision made (not one of the signed revision's own,
  // which a later update could put on a page).
  bool inSignedRevision(const Object& entry);

  // An annotation added on top of a page: a problem where a certification forbids it, else an
  // overlay (or the note of a further stamp of a later signature).
  std::string annotationAdded(const std::string& subtype, bool large, bool stampOfSignature);

  // A signature widget of the signed revision added to page's /Annots is still that signature's
  // only as a prepared field put on its page: empty when signed, no page of the signed revision
  // listed it, and its /P is this page. Else it is the signed widget shown once more (elsewhere), nobody's new signature.
  bool preparedWidgetPlaced(const Object& entry, const Dict& widget, const Page* page);

  std::string arrayExtendOK(const Array& oldList, const Array& newList, bool fieldMode, const Page* page);

  // Counts a visible annotation nobody signed (object num, -1 when direct) that appeared on the page.
  void cover(const Page* page, const Dict& d, std::int64_t num, bool large);
  // The overlay of each page that the annotations nobody signed cover for more than 30 % when no
  // one of them alone does, and of each page where what later signers and filled fields paint
  // hides what the signed revision drew.
  void coverOverlays();

  // The /Fields of a form as a list, resolved in its own revision (empty unless an array).
  static Array fieldList(Reader& r, const Dict& form);

  // The field's value (its own or inherited) differs between the revisions.
  bool valueChanged(const Dict& o, const Dict& n, std::int64_t num);

  // The field's /Ff, inherited along its /Parent chain, makes it read-only (bit 1).
  bool readOnly(Reader& r, const Dict& d, std::int64_t num);
  // A field or widget of the signed revision shows a new value: its widget, where visible, is
  // counted on its page (an overlay alone when large).
  void filledShown(std::int64_t num);

  // A widget of the signed revision that has been filled in since, with the objects of its
  // appearance there (its /AP dictionary, state dictionaries and streams, where indirect).
  struct AppearanceOf {
    std::int64_t widget = 0;
    std::set<std::int64_t> objects;
  };

  // The appearances that filling their fields may rewrite in place: of a form field whose value
  // changed where the signature allows filling (all but a certification of level 1), and of a signature field empty when signed
  // that now holds one of the file's signatures. Each holds only while nothing else of the signed
  // revision uses its objects (checked where they changed). Fields that a signature of the signed
  // revision locks, and form fields it made read-only, have none.
  std::vector<AppearanceOf> filledAppearances(const Object& fields, const FieldLocks& locks);

  // The locks of the signatures in the signed revision's field tree.
  FieldLocks locksOf(const Object& fields);
};

// The form's field array of a catalog, resolved (null when there is none).
Object fieldsOf(Reader& r, const Object& catalog);

}  // namespace pdf
