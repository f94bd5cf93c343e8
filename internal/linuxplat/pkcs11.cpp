/*
 * Lists the certificates on PKCS#11 tokens, logs in to a token and signs SHA-256 digests with its
 * keys. Tokens holds one ModuleUnit per module path; prepare() loads them under the exclusive side
 * of use_, while listing and the first part of open() run under the shared side. open() finds the
 * certificate, counts the coming key in the unit and in the slot's state, logs in, and hands
 * session and counts to a TokenSigner. The counts keep a refresh from unloading a module under an
 * open key, so they may go down only after the session is closed.
 */
#include "internal/linuxplat/pkcs11.h"

#include <cstdlib>
#include <cstring>

#include "internal/apperr/apperr.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/certinfo/certinfo.h"
#include "internal/cms/pubkey.h"
#include "internal/sys/hash.h"
#include "internal/sys/random.h"

namespace linuxplat {

// What the keys of one slot share. Signers hold it by shared_ptr, so it outlives the slots map of
// its unit.
struct Tokens::SlotState {
  base::Mutex loginMu ACQUIRED_BEFORE(mu);  // one login at a time per token
  base::Mutex mu;
  // An open() still under way is counted too, so the number is above zero before its login starts.
  int signers GUARDED_BY(mu) = 0;  // open signer sessions
  // The salted digest of the PIN that logged the token in, to judge a PIN offered while it is
  // logged in already; "" when unknown (a PIN pad).
  std::string pinDigest GUARDED_BY(mu);
};

// load() and unload() change what the shared holders of use_ read, so prepare() calls them only
// with the exclusive lock.
struct ModuleUnit {
  explicit ModuleUnit(std::string p) : path(std::move(p)) {}
  ~ModuleUnit() { unload(); }

  // Loads and initialises; a failure is kept in failure.
  void load() {
    // Set before the outcome is known: a unit that failed is tried again only by a fresh listing,
    // not by each call.
    tried = true;
    failure.clear();
    failureSystem.clear();
    if (path.empty()) {
      // p11-kit leaves out a configured module that fails, unless it is marked critical.
      configured = p11_kit_modules_load_and_initialize(0);
      if (!configured) {
        const char* why = p11_kit_message();
        failure = "không nạp được module PKCS#11 nào đã cài";
        failureSystem = base::Sprintf("p11-kit: %s", std::string(why ? why : "no module"));
        return;
      }
      // p11-kit ends its list with a null pointer.
      for (CK_FUNCTION_LIST** m = configured; *m; ++m) modules.push_back(*m);
      return;
    }
    CK_FUNCTION_LIST* m = p11_kit_module_load(path.c_str(), 0);
    if (!m) {
      const char* why = p11_kit_message();
      failure = base::Sprintf("không nạp được module PKCS#11 %s", path);
      failureSystem = base::Sprintf("p11-kit: %s: %s", path, std::string(why ? why : ""));
      return;
    }
    CK_RV rv = p11_kit_module_initialize(m);
    if (rv != CKR_OK) {
      // Only the load is undone, since initialising failed. byPath is still null here, so unload()
      // will not finalise or release the module a second time.
      p11_kit_module_release(m);
      failure = base::Sprintf("không khởi tạo được module PKCS#11 %s (mã 0x%08X)", path, static_cast<unsigned>(rv));
      failureSystem = base::Sprintf("C_Initialize %s: %s", path, std::string(p11_kit_strerror(rv)));
      return;
    }
    byPath = m;
    modules.push_back(m);
  }

  void unload() {
    // The configured list is finalised and released in one call; a module loaded by path needs
    // both steps, in this order.
    if (configured) p11_kit_modules_finalize_and_release(configured);
    configured = nullptr;
    if (byPath) {
      p11_kit_module_finalize(byPath);
      p11_kit_module_release(byPath);
    }
    byPath = nullptr;
    modules.clear();
    // Done without slotsMu_: slotState() is called with use_ held shared, which the exclusive
    // holder shuts out.
    slots.clear();
  }

  const std::string path;  // "" for p11-kit's configured modules
  CK_FUNCTION_LIST** configured = nullptr;
  CK_FUNCTION_LIST* byPath = nullptr;
  std::vector<CK_FUNCTION_LIST*> modules;  // loaded and initialised
  bool tried = false;
  std::string failure;        // why the last load failed, in the program's words
  std::string failureSystem;  // p11-kit's words for it, for the log
  // Sessions of keys being opened or open: while there are any, the modules stay as they are.
  std::atomic<int> keys{0};
  // Keyed by module and slot, because slot numbers are unique only within one module.
  std::map<std::pair<CK_FUNCTION_LIST*, CK_SLOT_ID>, std::shared_ptr<Tokens::SlotState>> slots;
};

namespace {

// DigestInfo of SHA-256 without the digest (RFC 8017).
constexpr unsigned char kSHA256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// The salt is drawn once, at the first call, so digests can be compared during one run and mean
// nothing in the next. The PIN itself need not be kept for the comparison.
std::string pinDigest(const std::string& pin) {
  static const std::string salt = sys::RandomBytes(16);
  return sys::SHA256(salt + pin);
}

// Token fields have a fixed width, are padded with spaces and have no terminating zero, hence the
// length. The copy comes from malloc and is freed here; a null copy gives "".
std::string spaceTrimmed(const unsigned char* field, std::size_t n) {
  char* s = p11_kit_space_strdup(field, n);
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

// Closes its session when it goes out of scope, which covers the early exits in listLocked() and
// open(). After release() the handle belongs to the caller and the destructor does nothing.
class Session {
 public:
  Session(CK_FUNCTION_LIST* m, CK_SESSION_HANDLE h) : m_(m), h_(h) {}
  ~Session() { close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  CK_SESSION_HANDLE handle() const { return h_; }
  void close() {
    if (h_ != CK_INVALID_HANDLE) m_->C_CloseSession(h_);
    h_ = CK_INVALID_HANDLE;
  }
  CK_SESSION_HANDLE release() {
    CK_SESSION_HANDLE h = h_;
    h_ = CK_INVALID_HANDLE;
    return h;
  }

 private:
  CK_FUNCTION_LIST* m_;
  CK_SESSION_HANDLE h_;
};

// A search that cannot start looks the same to the caller as one without matches: an empty list.
std::vector<CK_OBJECT_HANDLE> findObjects(CK_FUNCTION_LIST* m, CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl) {
  std::vector<CK_OBJECT_HANDLE> out;
  if (m->C_FindObjectsInit(s, tmpl.data(), tmpl.size()) != CKR_OK) return out;
  // Handles come in batches: 70 objects arrive as 32, 32 and 6, and the next call, returning 0,
  // ends the loop. C_FindObjectsFinal has to follow, since a session allows one active search at a
  // time.
  CK_OBJECT_HANDLE batch[32];
  CK_ULONG n = 0;
  while (m->C_FindObjects(s, batch, 32, &n) == CKR_OK && n > 0) out.insert(out.end(), batch, batch + n);
  m->C_FindObjectsFinal(s);
  return out;
}

// An attribute's bytes; "" when it is absent or unreadable.
std::string attribute(CK_FUNCTION_LIST* m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
  // The first call has no buffer and only asks for the length; the second fills a buffer of that
  // size. The final resize takes the length the second call reports.
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (m->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return "";
  std::string v(a.ulValueLen, '\0');
  a.pValue = v.data();
  if (m->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return "";
  v.resize(a.ulValueLen);
  return v;
}

// Works without a login, so private keys that the token hides until then are missing from the
// result; listLocked() makes up for that with hidesKeys.
std::vector<std::string> keyIDs(CK_FUNCTION_LIST* m, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
  std::vector<std::string> ids;
  for (auto o : findObjects(m, s, {{CKA_CLASS, &cls, sizeof cls}})) ids.push_back(attribute(m, s, o, CKA_ID));
  return ids;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
  for (const auto& e : v) {
    if (e == x) return true;
  }
  return false;
}

// Owns the session and the two counts that Held in open() has already raised; the constructor
// raises nothing. Close() lowers them exactly once.
class TokenSigner : public desktop::KeySigner {
 public:
  TokenSigner(CK_FUNCTION_LIST* m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_KEY_TYPE type, std::string name,
              std::shared_ptr<Tokens::SlotState> state, ModuleUnit* unit)
      : m_(m), s_(s), key_(key), type_(type), name_(std::move(name)), state_(std::move(state)), unit_(unit) {}
  ~TokenSigner() override { Close(); }

  void Close() override {
    base::MutexLock lock(mu_);
    // An explicit Close() followed by the destructor stops here the second time, so the counts are
    // not lowered twice.
    if (s_ == CK_INVALID_HANDLE) return;
    m_->C_CloseSession(s_);
    s_ = CK_INVALID_HANDLE;
    {
      base::MutexLock slot(state_->mu);
      // The token logs out with the last session.
      if (--state_->signers == 0) state_->pinDigest.clear();
    }
    // Last on purpose: at zero a fresh listing may unload the module, so the session must be
    // closed by then.
    --unit_->keys;
  }

  base::Result<std::string> Sign(std::string_view digest) override {
    if (digest.size() != 32) return base::New("giá trị băm không phải SHA-256");
    base::MutexLock lock(mu_);
    if (s_ == CK_INVALID_HANDLE) return base::New("khóa đã đóng");
    std::string data;
    CK_MECHANISM mech{};
    if (type_ == CKK_RSA) {
      // CKM_RSA_PKCS pads what it is given and adds no hash identifier, so the DigestInfo goes in
      // front: 19 + 32 = 51 bytes. ECDSA signs the bare 32 bytes.
      data.assign(reinterpret_cast<const char*>(kSHA256Prefix), sizeof kSHA256Prefix);
      mech.mechanism = CKM_RSA_PKCS;
    } else if (type_ == CKK_EC) {
      mech.mechanism = CKM_ECDSA;
    } else {
      return apperr::Err(apperr::New("KX-120")->WithDetail("loại khóa không hỗ trợ"));
    }
    data += digest;
    const std::string step = "ký (PKCS#11)";
    CK_RV rv = m_->C_SignInit(s_, &mech, key_);
    if (rv != CKR_OK) return mapCKR(rv, name_, step);
    auto* in = reinterpret_cast<CK_BYTE*>(data.data());
    CK_ULONG len = 0;
    // With no output buffer the token only reports the length, and the operation stays open for
    // the real call further down.
    rv = m_->C_Sign(s_, in, data.size(), nullptr, &len);
    if (rv != CKR_OK) return mapCKR(rv, name_, step);
    // Checked before the length is used to allocate the signature, so an absurd value from a
    // module cannot ask for a huge buffer.
    if (len == 0 || len > 8192) {
      // End the operation the length query left open.
      std::string scratch(8192, '\0');
      CK_ULONG n = scratch.size();
      (void)m_->C_Sign(s_, in, data.size(), reinterpret_cast<CK_BYTE*>(scratch.data()), &n);
      return apperr::Err(apperr::New("KX-120")->WithDetail("kích thước chữ ký bất thường"));
    }
    std::string sig(len, '\0');
    rv = m_->C_Sign(s_, in, data.size(), reinterpret_cast<CK_BYTE*>(sig.data()), &len);
    if (rv != CKR_OK) return mapCKR(rv, name_, step);
    // The second call may report fewer bytes than the length query did.
    sig.resize(len);
    if (type_ == CKK_RSA) return sig;
    // The token gives r followed by s.
    auto der = cms::ECDSARawToDER(sig);
    if (!der.ok()) return apperr::Err(apperr::Wrap("KX-120", der.error()));
    return *der;
  }

 private:
  base::Mutex mu_;  // one call at a time on the session
  CK_FUNCTION_LIST* m_;
  CK_SESSION_HANDLE s_ GUARDED_BY(mu_);
  CK_OBJECT_HANDLE key_;
  CK_KEY_TYPE type_;
  std::string name_;
  std::shared_ptr<Tokens::SlotState> state_;
  ModuleUnit* unit_;
};

}  // namespace

// Codes outside the switch keep KX-120. Example: CKR_DEVICE_REMOVED (0x32) at step "ký (PKCS#11)"
// becomes KX-102, with the certificate's name in the message and the detail "ký (PKCS#11): mã
// 0x00000032".
base::Error mapCKR(CK_RV rv, const std::string& certName, const std::string& step) {
  const char* code = "KX-120";
  switch (rv) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE: code = "KX-112"; break;
    case CKR_PIN_LOCKED: code = "KX-113"; break;
    case CKR_FUNCTION_CANCELED: code = "KX-111"; break;
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_DEVICE_REMOVED:
    case CKR_SLOT_ID_INVALID:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_KEY_HANDLE_INVALID:
    case CKR_OBJECT_HANDLE_INVALID: code = "KX-102"; break;
    default: break;
  }
  apperr::Ptr e = std::string_view(code) == "KX-102" ? apperr::New(code, certName) : apperr::New(code);
  std::string detail = base::Sprintf("%s: mã 0x%08X", step, static_cast<unsigned>(rv));
  // p11-kit's name for the code is English: it goes to the log, not into the detail.
  if (const char* text = p11_kit_strerror(rv)) {
    e->WithSystemText(base::Sprintf("%s: 0x%08X %s", step, static_cast<unsigned>(rv), std::string(text)));
  }
  if (rv == CKR_MECHANISM_INVALID || rv == CKR_MECHANISM_PARAM_INVALID || rv == CKR_KEY_TYPE_INCONSISTENT) {
    detail += " (token không hỗ trợ cách ký này; hãy cài phiên bản driver mới của nhà cung cấp)";
  }
  return apperr::Err(e->WithDetail(detail));
}

Tokens::Tokens(std::vector<std::string> modulePaths) {
  // No paths still makes one unit, with an empty path, which load() takes to mean p11-kit's
  // configured modules.
  if (modulePaths.empty()) modulePaths.emplace_back();
  for (auto& p : modulePaths) units_.push_back(std::make_unique<ModuleUnit>(std::move(p)));
}

// Defined here because destroying the unique_ptrs needs the complete ModuleUnit, which the header
// only declares.
Tokens::~Tokens() = default;

void Tokens::prepare(bool fresh) {
  // A quick way out without the lock. Two first callers may both get past it; the second then
  // finds the units tried and changes nothing.
  if (!fresh && prepared_) return;
  base::WriterLock lock(use_);
  for (auto& u : units_) {
    if (!u->tried) {
      u->load();
    } else if (fresh && u->keys == 0) {
      u->unload();
      u->load();
    }
  }
  prepared_ = true;
}

// Joins the reasons of the failed units with "; ", the program's words and p11-kit's words apart.
// An empty error means that no unit failed.
base::Error Tokens::failuresLocked() const {
  std::string out, system;
  for (const auto& u : units_) {
    if (u->failure.empty()) continue;
    if (!out.empty()) out += "; ";
    out += u->failure;
    if (!u->failureSystem.empty()) system += (system.empty() ? "" : "; ") + u->failureSystem;
  }
  if (out.empty()) return base::Error();
  return base::NewWithSystemText(std::move(out), std::move(system));
}

base::Error Tokens::failures() {
  base::ReaderLock lock(use_);
  return failuresLocked();
}

std::shared_ptr<Tokens::SlotState> Tokens::slotState(ModuleUnit* unit, CK_FUNCTION_LIST* module, CK_SLOT_ID slot) {
  // Callers hold use_ only shared, so two of them may look up or insert at the same time; this
  // lock keeps the map whole.
  base::MutexLock lock(slotsMu_);
  auto& s = unit->slots[{module, slot}];
  if (!s) s = std::make_shared<SlotState>();
  return s;
}

base::Result<std::vector<TokenCert>> Tokens::certificates(bool fresh) {
  prepare(fresh);
  base::ReaderLock lock(use_);
  return listLocked();
}

base::Result<std::vector<TokenCert>> Tokens::listLocked() {
  // One working unit is enough to go on; KX-101 comes only when each unit has failed. Past this
  // point a slot or token that returns an error is skipped, so it cannot hide the others.
  bool loaded = false;
  for (const auto& u : units_) loaded = loaded || u->failure.empty();
  if (!loaded) return apperr::Err(apperr::Wrap("KX-101", failuresLocked()));
  std::vector<TokenCert> out;
  for (const auto& u : units_) {
    for (CK_FUNCTION_LIST* m : u->modules) {
      CK_ULONG n = 0;
      if (m->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n == 0) continue;
      std::vector<CK_SLOT_ID> slots(n);
      if (m->C_GetSlotList(CK_TRUE, slots.data(), &n) != CKR_OK) continue;
      // A token pulled out between the two calls can make the second list shorter.
      slots.resize(n);
      for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        if (m->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        if (m->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) continue;
        Session s(m, h);
        const std::string label = spaceTrimmed(info.label, sizeof info.label);
        const auto privateIDs = keyIDs(m, h, CKO_PRIVATE_KEY);
        const auto publicIDs = keyIDs(m, h, CKO_PUBLIC_KEY);
        const bool hidesKeys = (info.flags & CKF_LOGIN_REQUIRED) != 0;
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        for (auto o : findObjects(m, h, {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type}})) {
          auto parsed = cms::ParseCertificate(attribute(m, h, o, CKA_VALUE));
          if (!parsed.ok()) continue;  // a certificate we cannot read is left out, as the store does
          TokenCert c;
          c.cert = *parsed;
          c.thumbprint = certinfo::Thumbprint(*c.cert);
          c.id = attribute(m, h, o, CKA_ID);
          c.provider = label;
          // On a token that requires a login, a certificate without a visible key counts as having
          // one unless it is a CA's: its key may only be hidden.
          c.hasKey = contains(privateIDs, c.id) || contains(publicIDs, c.id) || (hidesKeys && !c.cert->isCA);
          c.module = m;
          c.slot = slot;
          c.unit = u.get();
          out.push_back(std::move(c));
        }
      }
    }
  }
  return out;
}

base::Result<std::shared_ptr<desktop::KeySigner>> Tokens::open(const std::string& thumbprint,
                                                               const desktop::SignerOptions& opts,
                                                               const PINPrompt& prompt) {
  // Thumbprints are compared exactly, so " ab12 " has to become "AB12" first.
  const std::string wanted = base::ToUpperASCII(base::TrimSpace(thumbprint));
  prepare(false);
  base::ReaderLock use(use_);
  KX_TAKE(certs, listLocked());
  const TokenCert* found = nullptr;
  for (const auto& c : certs) {
    // A copy of the certificate without a key is passed over in favour of a later one that has it.
    if (c.thumbprint == wanted && c.hasKey) {
      found = &c;
      break;
    }
  }
  if (!found) return apperr::Err(apperr::New("KX-101"));
  CK_FUNCTION_LIST* m = found->module;
  const std::string name = certinfo::Parse(*found->cert).DisplayName();

  // Counted from here, so that the module is not initialised again under the key, and a key
  // closed meanwhile elsewhere cannot make the token look unused. Declared before the session,
  // so that the session is closed before the count goes down.
  struct Held {
    ModuleUnit* unit;
    std::shared_ptr<SlotState> state;
    bool kept = false;
    Held(ModuleUnit* u, std::shared_ptr<SlotState> s) : unit(u), state(std::move(s)) {
      ++unit->keys;
      base::MutexLock lock(state->mu);
      ++state->signers;
    }
    ~Held() {
      // Once kept is set, the TokenSigner answers for both counts and lowers them in Close().
      if (kept) return;
      {
        base::MutexLock lock(state->mu);
        if (--state->signers == 0) state->pinDigest.clear();
      }
      --unit->keys;
    }
  } held(found->unit, slotState(found->unit, m, found->slot));
  const auto& state = held.state;

  CK_TOKEN_INFO info{};
  CK_RV rv = m->C_GetTokenInfo(found->slot, &info);
  if (rv != CKR_OK) return mapCKR(rv, name, "mở khóa ký");
  // Checked before the prompt, so the user is not asked for a PIN that a locked token would
  // refuse.
  if (info.flags & CKF_USER_PIN_LOCKED) return apperr::Err(apperr::New("KX-113"));
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  rv = m->C_OpenSession(found->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
  if (rv != CKR_OK) return mapCKR(rv, name, "mở khóa ký");
  Session session(m, h);
  const CK_SLOT_ID slot = found->slot;
  std::string id = found->id;
  // The count holds the module from here on; a refresh need not wait for a PIN prompt.
  use.Unlock();

  if (info.flags & CKF_LOGIN_REQUIRED) {
    // A PIN in the options is used as it is, even with a PIN pad. Without one: no pad and not
    // silent asks through prompt; no pad and silent gives KX-111; a pad and silent gives KX-114; a
    // pad and not silent leaves the asking to the device.
    std::string pin = opts.PIN;
    const bool pinPad = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    if (pin.empty() && !pinPad) {
      if (opts.Silent) return apperr::Err(apperr::New("KX-111")->WithDetail("token cần mã PIN"));
      auto typed = prompt(name);
      if (!typed.ok()) return typed.error();
      pin = std::move(*typed);
    } else if (pin.empty() && opts.Silent) {
      // A PIN pad cannot be used without the user.
      return apperr::Err(apperr::New("KX-114")->WithDetail("token nhập mã PIN trên thiết bị"));
    }
    // Taken after the prompt, so a waiting dialog does not hold up another key of the token. It is
    // kept until the digest is stored, so the next login finds it.
    base::MutexLock login(state->loginMu);
    // A null PIN tells the token to collect it on its own pad.
    rv = m->C_Login(h, CKU_USER, pin.empty() ? nullptr : reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
    const std::string digest = pin.empty() ? std::string() : pinDigest(pin);
    base::Wipe(pin);
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
      // Logged in by another of our keys: a different PIN would be wrong, and trying it would
      // count against the token.
      base::MutexLock lock(state->mu);
      if (!digest.empty() && !state->pinDigest.empty() && digest != state->pinDigest) {
        return apperr::Err(apperr::New("KX-112")->WithDetail("nạp mã PIN: khác mã đang dùng"));
      }
    } else if (rv != CKR_OK) {
      base::Error err = mapCKR(rv, name, "nạp mã PIN");
      // This wrong PIN may have been the last allowed try. The flags are read again, and a token
      // now locked is reported as KX-113 instead of KX-112, with the same detail and system text.
      CK_TOKEN_INFO after{};
      if (rv == CKR_PIN_INCORRECT && m->C_GetTokenInfo(slot, &after) == CKR_OK && (after.flags & CKF_USER_PIN_LOCKED)) {
        return apperr::Err(
            apperr::New("KX-113")->WithDetail(apperr::As(err)->detail)->WithSystemText(apperr::As(err)->system));
      }
      return err;
    } else {
      base::MutexLock lock(state->mu);
      state->pinDigest = digest;
    }
  }

  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  // Searched after the login, because the token may not show private keys before it. The
  // certificate's CKA_ID links the two objects.
  auto keys = findObjects(m, h, {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}});
  if (keys.empty()) return apperr::Err(apperr::New("KX-102", name)->WithDetail("không thấy khóa riêng trên token"));
  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE a{CKA_KEY_TYPE, &type, sizeof type};
  rv = m->C_GetAttributeValue(h, keys[0], &a, 1);
  if (rv != CKR_OK) return mapCKR(rv, name, "mở khóa ký");
  // From here on nothing returns early; the signer takes over the session and both counts.
  held.kept = true;
  return std::shared_ptr<desktop::KeySigner>(
      std::make_shared<TokenSigner>(m, session.release(), keys[0], type, name, state, held.unit));
}

}  // namespace linuxplat
