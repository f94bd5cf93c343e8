// The closed rule of each role: an object that a later update changed is judged by the role it had
// in the signed revision (the catalog, the form, a field, a page, the document information, ...),
// and the rule of that role names exactly which of its keys may change and how. Whatever no rule
// of its role lets change is a problem, and so is every change to an object without a role.
//
// A role whose rule lets whole values in (the document information, the XMP stream, validation
// data, a field's appearance that filling rewrites, the lists that take new entries, the form) is
// taken away by any other use of the object that the signed revision's trailer reaches: an object
// the page also draws is the page's. A back-pointer (a field's or widget's /Parent, an
// annotation's /P) is no use, and neither is an object nothing reaches (an old catalog left in the
// table).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pdf/change_rules.h"
#include "internal/pdf/objects.h"
#include "internal/pdf/reader.h"

namespace pdf {

// The roles the signed revision gives its objects, by where it names them.
enum class Role {
  catalog,         // the trailer's /Root
  form,            // the catalog's /AcroForm
  fieldArray,      // the form's /Fields, an array object
  field,           // a field or widget of the form (its type found along /Parent)
  page,            // a page of the page tree
  pageTree,        // a node of the page tree (or kids array) that holds pages written inside it
  annots,          // a page's /Annots, an array object
  appearance,      // the appearance objects of a field filled since, where filling is allowed
  info,            // the trailer's /Info
  metadata,        // the catalog's /Metadata (XMP)
  validationData,  // the catalog's /DSS, its containers and the streams they list
  extensions,      // the catalog's /Extensions
  signature,       // a signature dictionary
  other,           // any other object: nothing may change
};

// How an accepted change counts where the certification or a later timestamp matters.
enum class AcceptedAs {
  change,              // a change a certification of level 1 forbids
  validationData,      // validation data, allowed at every level
  timestampOrNothing,  // nothing but a document timestamp added (or no visible change at all)
};

// What the rule of a role says about one change.
struct RoleVerdict {
  std::string problem;  // empty: allowed
  std::string note;     // a note of the report's own (the document information, the XMP stream)
  AcceptedAs as = AcceptedAs::change;
  // What the allowed change was, for the report's account of the update.
  bool validationData = false;  // validation data added or extended
  bool information = false;     // the document information or the XMP metadata updated
};

// The objects to which the signed revision gave a role, and what the roles need to judge a change.
struct SignedRoles {
  std::int64_t root = -1;
  std::int64_t info = -1;        // the trailer's /Info
  std::int64_t metadata = -1;    // the catalog's /Metadata
  std::int64_t extensions = -1;  // the catalog's /Extensions (names and numbers: nothing beyond it)
  std::int64_t form = -1;        // the catalog's /AcroForm
  std::int64_t fields = -1;      // the form's /Fields, an array
  // The validation data: the /DSS dictionary, its /Certs, /CRLs, /OCSPs and /VRI containers and
  // the VRI entries and their lists; and the streams these name.
  std::set<std::int64_t> dss, dssStreams;
  // Indirect /Annots arrays, with the page of the newest revision that names each, and the pages
  // that named each in the signed revision.
  std::map<std::int64_t, Page> annots;
  std::map<std::int64_t, std::set<std::int64_t>> annotsPages;
  // The references of the catalog, by key.
  std::map<std::string, std::vector<std::int64_t>, std::less<>> catalogRefs;
};

// Who uses what in the signed revision: for the objects asked about, the objects whose values name
// them (the catalog apart, by key), and the numbers it names that only the update filled in.
struct SignedUses {
  std::map<std::int64_t, std::set<std::int64_t>> users;
  std::vector<std::int64_t> freshNamed;  // in the order first named
};

// One check's judging of changed objects by their roles.
class RoleCheck {
 public:
  // refsOf gives the numbers the signed revision's copy of an object names; directPages the
  // newest revision's pages written inside other objects, by the number of the object holding them.
  RoleCheck(ChangeCtx& ctx, const Object& oldCat, std::int64_t root,
            std::function<std::vector<std::int64_t>(std::int64_t)> refsOf,
            const std::map<std::int64_t, std::vector<Page>>& directPages);

  ChangeCtx& ctx;
  SignedRoles roles;

  // The objects whose roles may be taken away, among them those of the changed ones: their users
  // are looked up before judging.
  std::set<std::int64_t> roleObjects(const std::vector<std::int64_t>& changed);
  // Drops the validation data's containers that something outside it uses.
  void closeValidationData(const SignedUses& uses);

  // The role object num had in the signed revision (oldObj its copy there).
  Role roleOf(std::int64_t num, const Object& oldObj, const SignedUses& uses);
  // The rule of that role on one change.
  RoleVerdict judge(std::int64_t num, const Object& oldObj, const Object& newObj, const SignedUses& uses);

  // Nothing that the signed revision's trailer reaches uses x but the objects `allowed` and the
  // catalog's key `catalogKey` (and, for the document information, the trailer's /Info).
  bool usedOnlyBy(std::int64_t x, const std::set<std::int64_t>& allowed, std::string_view catalogKey,
                  const SignedUses& uses);

  // A page tree node holding pages written inside it (num, its copies in the two revisions):
  // nothing may change but a page's /Annots, the page kept in place or moved into a new object of
  // its own otherwise equal to it.
  std::string treeNodeChangeOK(std::int64_t num, const Object& oldObj, const Object& newObj);
  // Object num belongs to the appearance of a field filled since, and nothing else uses any
  // object of that appearance.
  bool ownFilledAppearance(std::int64_t num, const SignedUses& uses);

  // The locks of the signatures in the signed revision's field tree, found on first need.
  const FieldLocks& locks();
  // The appearances that filling their fields may rewrite in place, found on first need.
  const std::vector<ChangeCtx::AppearanceOf>& appearances();
  // Every name that a default appearance (/DA) of the signed revision names: the form's, and
  // those of its fields and widgets.
  const std::set<std::string>& namesInDefaultAppearances();

 private:
  // The trailer of the signed revision reaches object num.
  bool reachable(std::int64_t num);
  // The signed revision's copy of `user` names x only as its /Parent or /P.
  bool namesOnlyBackwards(std::int64_t user, std::int64_t x);
  // num holds pages written inside it, in the signed revision or the newest.
  bool holdsDirectPages(std::int64_t num, const Object& oldObj);
  // Within a tree node: empty when only pages' annotations changed as allowed, the page's problem,
  // or nothing when the node itself changed.
  std::optional<std::string> sameTree(std::int64_t holder, const Object& o, const Object& n, std::vector<int>& path,
                                      int depth);
  const Page* directPage(std::int64_t holder, const std::vector<int>& path) const;

  Object oldCat_;
  std::function<std::vector<std::int64_t>(std::int64_t)> refsOf_;
  const std::map<std::int64_t, std::vector<Page>>& directPages_;
  std::optional<std::set<std::int64_t>> reachable_;
  std::optional<FieldLocks> locks_;
  std::optional<std::vector<ChangeCtx::AppearanceOf>> appearances_;
  std::map<std::int64_t, std::vector<std::size_t>> appearanceIndex_;
  std::optional<std::set<std::string>> daNames_;
  std::optional<std::set<std::int64_t>> signedHolders_;
};

// One role's rule: what may change, and the judge of a change.
struct RoleRule {
  Role r;
  const char* name;
  const char* mayChange;
  // It lets whole values in: another use reached from the signed trailer takes the role away.
  bool takenByOtherUses;
  RoleVerdict (*judge)(RoleCheck& c, std::int64_t num, const Object& oldObj, const Object& newObj,
                       const SignedUses& uses);
};

// The rules, one for each role, in the order of the role enumeration.
const std::vector<RoleRule>& RoleRules();
const RoleRule& RuleOf(Role r);

// The form's default appearance and resources draw a field that has no appearance of its own
// (no /AP /N stream, nor a dictionary of them with an /AS naming one), and every field under
// /NeedAppearances.
bool ownAppearance(Reader& r, const Dict& widget);

// The names that a default appearance string names ("/Helv 12 Tf 0 g" names Helv).
std::vector<std::string> namesInDA(std::string_view da);

}  // namespace pdf
