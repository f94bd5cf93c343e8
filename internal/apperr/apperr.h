// Coded errors: every failure a user can see travels as one apperr::Error, made from the
// catalogue (a code "KX-" and three digits, a Vietnamese message, numbered fix steps, an optional
// technical detail).
//
// A record is shared by pointer, so a raiser that adds a fix step or a detail changes the one
// record that travels on. Once published (stored in a job or a file row, returned to a caller
// that serialises it) it is treated as immutable.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/format.h"

namespace apperr {

class Error;
using Ptr = std::shared_ptr<Error>;

class Error final : public base::ErrorBase, public std::enable_shared_from_this<Error> {
 public:
  // Fields in their JSON order; the names are the JSON keys.
  std::string code;              // "KX-" and three digits
  std::string message;           // the catalogue message, filled with the raiser's values
  std::vector<std::string> fix;  // fix steps in display order, settings already filled in
  std::string detail;            // technical detail; omitted from JSON when empty
  // The system's or library's own words behind it (their text and code): written to the log
  // with the error, never serialised or shown, so that the detail stays in the program's words.
  std::string system;

  // The record as an ordinary error text: "[code] message (detail)", or "[code] message".
  std::string Message() const override;
  std::string SystemText() const override { return system; }
  // The multi-line text for a message box and for copying; ends with a line break.
  std::string Text() const;
  // {"code", "message", "fix" (always an array), "detail" (only when not empty)}; texts that are
  // not valid UTF-8 have the bad bytes replaced, so dumping never throws.
  nlohmann::ordered_json ToJSON() const;
  // ToJSON() as compact text.
  std::string JSON() const;

  // Sets the detail; returns this same record.
  Ptr WithDetail(std::string text);
  // Puts one step in front of the list (it becomes step 1); returns this same record.
  Ptr WithFix(std::string step);
  // Sets the system's words kept for the log; returns this same record.
  Ptr WithSystemText(std::string text);

  // This very record as a base::Error (identity kept, found again by As).
  base::Error Err();

 private:
  friend Ptr NewArgs(std::string_view code, const std::vector<base::Arg>& args);
  friend Ptr NewForArgs(std::string_view screen, std::string_view code, const std::vector<base::Arg>& args);
  Error() = default;
};

// A coded error as a field of a mapped JSON record: its ToJSON, and empty (an omitted field, or
// null) when there is none.
inline bool empty(const Ptr& e) { return !e; }
nlohmann::ordered_json writeOne(const Ptr& e);

// The record made from the catalogue row of code (an unknown code becomes "KX-999"). The message
// is formatted with the values only when at least one is given and the message holds a "%".
Ptr NewArgs(std::string_view code, const std::vector<base::Arg>& args);

template <class... A>
Ptr New(std::string_view code, const A&... args) {
  return NewArgs(code, std::vector<base::Arg>{base::Arg(args)...});
}

// The record of code in the words of another screen than signing ("verify": the verification
// screen), or nullptr when that screen says it as the catalogue does.
Ptr NewForArgs(std::string_view screen, std::string_view code, const std::vector<base::Arg>& args);

template <class... A>
Ptr NewFor(std::string_view screen, std::string_view code, const A&... args) {
  return NewForArgs(screen, code, std::vector<base::Arg>{base::Arg(args)...});
}

// New, with the error's text as the detail when there is an error, and its system's words kept
// for the log.
template <class... A>
Ptr Wrap(std::string_view code, const base::Error& err, const A&... args) {
  Ptr e = New(code, args...);
  if (err) {
    e->detail = err.Message();
    e->system = err.SystemText();
  }
  return e;
}

// Wrap as KX_TAKE_OR takes it: a failure becomes Err(Wrap(code, failure, args...)).
template <class... A>
auto Wrapping(std::string_view code, const A&... args) {
  return [code = std::string(code), args...](const base::Error& err) { return Err(Wrap(code, err, args...)); };
}

// The coded error found in err's chain (by standard unwrapping), or nullptr.
Ptr As(const base::Error& err);
// The chain holds a coded error whose code is one of codes.
bool HasCode(const base::Error& err, std::initializer_list<std::string_view> codes);

// No error gives nullptr; a chain holding a coded error gives that very record; anything else
// becomes Wrap("KX-999", err).
Ptr Ensure(const base::Error& err);

// The record as a base::Error; nullptr gives no error.
inline base::Error Err(const Ptr& e) { return e ? e->Err() : base::Error(); }

// Support settings that the fix steps quote. Empty texts are ignored; the website loses one
// leading "https://" and then one leading "http://".
void SetHotline(std::string_view text);
void SetWebsite(std::string_view text);
std::string Hotline();
std::string Website();

// The download page of the browser-control runtime, quoted by the "KX-401" and "KX-403" steps.
extern const char* const kWebViewDownloadURL;

// Number of catalogue rows and the codes in ascending order (for tests and tooling).
std::vector<std::string> Codes();

}  // namespace apperr
