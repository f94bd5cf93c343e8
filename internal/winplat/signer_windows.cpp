// Opened keys: each on a system thread of its own, through CNG or CryptoAPI as the token's driver
// offers, with PIN handling and the key errors mapped to coded errors.
#include "internal/winplat/signer_windows.h"

#include <exception>
#include <thread>
#include <vector>

#include "internal/apperr/apperr.h"
#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/certinfo/certinfo.h"
#include "internal/cms/pubkey.h"
#include "internal/sys/random.h"
#include "internal/winplat/platform_windows.h"
#include "internal/winplat/rules.h"

namespace winplat {

// Opens the private key behind a certificate and signs 32-byte digests with it, running the
// driver's work for each key on that key's own thread. Platform::OpenSigner runs WinSigner::open
// on a new KeyWorker and hands the worker to the signer only on success. Sign then picks CNG or
// CryptoAPI by the key spec, and Close takes the worker away and releases the handle on it. The
// key's fields have no lock: they rely on being touched only inside KeyWorker::Do. Signing
// procedures come from one shared table whose entries may be null, so they are checked before use.
std::shared_ptr<const CryptoProcs> SystemCryptoProcs() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // table is const afterwards, so it can be read without a lock.
  static const std::shared_ptr<const CryptoProcs> procs = [] {
    auto p = std::make_shared<CryptoProcs>();
    p->AcquireCertificatePrivateKey = SystemProcAs<decltype(p->AcquireCertificatePrivateKey)>(
        L"crypt32.dll", "CryptAcquireCertificatePrivateKey");
    p->NCryptSetProperty = SystemProcAs<decltype(p->NCryptSetProperty)>(L"ncrypt.dll", "NCryptSetProperty");
    p->NCryptSignHash = SystemProcAs<decltype(p->NCryptSignHash)>(L"ncrypt.dll", "NCryptSignHash");
    p->NCryptFreeObject = SystemProcAs<decltype(p->NCryptFreeObject)>(L"ncrypt.dll", "NCryptFreeObject");
    p->CryptSetProvParam = SystemProcAs<decltype(p->CryptSetProvParam)>(L"advapi32.dll", "CryptSetProvParam");
    p->CryptCreateHash = SystemProcAs<decltype(p->CryptCreateHash)>(L"advapi32.dll", "CryptCreateHash");
    p->CryptSetHashParam = SystemProcAs<decltype(p->CryptSetHashParam)>(L"advapi32.dll", "CryptSetHashParam");
    p->CryptSignHashW = SystemProcAs<decltype(p->CryptSignHashW)>(L"advapi32.dll", "CryptSignHashW");
    p->CryptDestroyHash = SystemProcAs<decltype(p->CryptDestroyHash)>(L"advapi32.dll", "CryptDestroyHash");
    p->CryptReleaseContext = SystemProcAs<decltype(p->CryptReleaseContext)>(L"advapi32.dll", "CryptReleaseContext");
    p->CryptAcquireContextW = SystemProcAs<decltype(p->CryptAcquireContextW)>(L"advapi32.dll", "CryptAcquireContextW");
    p->CryptGetUserKey = SystemProcAs<decltype(p->CryptGetUserKey)>(L"advapi32.dll", "CryptGetUserKey");
    p->CryptDestroyKey = SystemProcAs<decltype(p->CryptDestroyKey)>(L"advapi32.dll", "CryptDestroyKey");
    return std::shared_ptr<const CryptoProcs>(p);
  }();
  return procs;
}

// ---- the worker ----

struct KeyWorker::State {
  base::Mutex callMu;  // one call at a time; taken before mu
  // Released while a job runs, which is why it cannot serialise callers by itself: without callMu
  // a second caller could replace job and done while the first still waits.
  base::Mutex mu;
  // Serves both directions: the worker waits for job or stop, the caller for done.
  base::CondVar cv;
  // Borrowed from the caller of Do, which does not return before done is set, so the function
  // outlives its use.
  const std::function<base::Error()>* job GUARDED_BY(mu) = nullptr;
  base::Error result GUARDED_BY(mu);
  bool done GUARDED_BY(mu) = false;
  bool stop GUARDED_BY(mu) = false;
  std::thread thread;  // the owner's alone
};

namespace {

// what: the driver's own words, kept for the log.
base::Error driverFault(const std::string& what) {
  return apperr::Err(apperr::New("KX-120")
                         ->WithDetail("lỗi trong driver token: driver báo một ngoại lệ")
                         ->WithSystemText("driver: " + what));
}

}  // namespace

// The thread holds its own reference to the state, so the state lives at least as long as the loop
// that uses it.
KeyWorker::KeyWorker() : s_(std::make_shared<State>()) {
  s_->thread = std::thread([s = s_] {
    base::UniqueLock lock(s->mu);
    for (;;) {
      while (!s->job && !s->stop) s->cv.Wait(s->mu);
      // Stop is tested before a job is picked up, so the worker must not be destroyed during a Do.
      // The users here keep a shared_ptr to it across the call.
      if (s->stop) return;
      const auto* job = s->job;
      // The job runs without the lock, since a driver may take long or wait for the user.
      lock.Unlock();
      base::Error r;
      // mingw-w64 has no structured exception handling: a C++ exception is caught here; an
      // access fault inside a driver still ends the process, as it would in the driver's own
      // programs.
      try {
        r = (*job)();
      } catch (const std::exception& e) {
        r = driverFault(e.what());
      } catch (...) {
        r = driverFault("ngoại lệ không rõ");
      }
      lock.Lock();
      // Result, job and done change under one lock. Clearing job matters as much as setting done:
      // otherwise the loop would run the same function again, after the caller has returned and
      // its storage is gone.
      s->result = r;
      s->job = nullptr;
      s->done = true;
      s->cv.NotifyAll();
    }
  });
}

// Setting stop under the mutex prevents a lost wake-up between the worker's test and its wait. The
// join means this must not run on the worker thread itself.
KeyWorker::~KeyWorker() {
  {
    base::MutexLock lock(s_->mu);
    s_->stop = true;
  }
  s_->cv.NotifyAll();
  if (s_->thread.joinable()) s_->thread.join();
}

// Holds callMu to the end, so a second caller queues until the first has read its result. Calling
// Do from inside f would therefore deadlock.
base::Error KeyWorker::Do(const std::function<base::Error()>& f) {
  base::MutexLock call(s_->callMu);
  base::MutexLock lock(s_->mu);
  s_->job = &f;
  // Left over as true from the previous call, this would make the wait below end at once with the
  // old result.
  s_->done = false;
  s_->cv.NotifyAll();
  while (!s_->done) s_->cv.Wait(s_->mu);
  return s_->result;
}

// ---- the signer ----

namespace {

constexpr DWORD kNCryptKeySpec = 0xFFFFFFFF;  // CERT_NCRYPT_KEY_SPEC

base::Error missingProc(const char* name) {
  return apperr::Err(
      apperr::New("KX-120")->WithDetail(base::Sprintf("lỗi trong driver token: không nạp được thủ tục %s", name)));
}

// Returns from the enclosing function, so it fits only functions that return base::Error. The
// procedure's name goes into the error detail.
#define KX_NEED(procs, name) \
  if (!(procs).name) return missingProc(#name)

// First guess for the signature buffer, in bytes; the signing loops enlarge it if the driver asks.
// RSA rounds bits up, so 2048 gives 256. ECDSA counts the raw pair of numbers, so P-521 needs 2 *
// 66 = 132. Unknown keys start at 512.
int sigSize(const cms::PublicKey& pub) {
  if (pub.type == cms::KeyType::RSA && pub.bits > 0) return (pub.bits + 7) / 8;
  if (pub.type == cms::KeyType::ECDSA) {
    switch (pub.curve) {
      case cms::Curve::P256: return 64;
      case cms::Curve::P384: return 96;
      case cms::Curve::P521: return 132;
      default: break;
    }
  }
  return 512;
}

class WinSigner final : public desktop::KeySigner {
 public:
  WinSigner(std::shared_ptr<const CryptoProcs> procs) : procs_(std::move(procs)) {}
  // Close sends the release to the worker, so the handle is freed on the thread that opened it
  // even when the owner forgets to close.
  ~WinSigner() override { Close(); }

  void Close() override;
  base::Result<std::string> Sign(std::string_view digest) override;

  // On the worker.
  base::Error open(Platform& plat, const std::string& thumbprint, const std::string* pin, bool silent, HWND owner);
  base::Error setPIN(const std::string& pin);
  void reopenInAESProvider(bool silent);
  base::Error signNCrypt(const std::string& digest, std::string& out);
  base::Error signCAPI(const std::string& digest, std::string& out);
  void release();

  std::shared_ptr<const CryptoProcs> procs_;
  // Guards only the worker pointer and is not held during a driver call.
  base::Mutex mu_;
  // Null until OpenSigner has succeeded and again after Close; Sign reads null as closed.
  std::shared_ptr<KeyWorker> worker_ GUARDED_BY(mu_);
  // The rest is the worker's: read and written only inside worker_->Do.
  sys::CertStore store_;
  sys::CertContext ctx_;  // after the store: goes first
  // Either a CNG key or a CryptoAPI provider, and only keySpec_ tells which, so the two must stay
  // in step.
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle_ = 0;
  DWORD keySpec_ = 0;
  // Whether the handle is ours to free; the acquisition may return one that belongs to the
  // certificate context.
  bool free_ = false;
  cms::PublicKey pub_;
  std::string name_;
  bool silent_ = false;
  bool isNCrypt() const { return keySpec_ == kNCryptKeySpec; }
};

// Frees the handle before the context and the store it came from. Zeroing handle_ makes a repeated
// call harmless, which the error paths rely on.
void WinSigner::release() {
  if (handle_ && free_) {
    if (isNCrypt()) {
      if (procs_->NCryptFreeObject) (void)procs_->NCryptFreeObject(handle_);
    } else if (procs_->CryptReleaseContext) {
      (void)procs_->CryptReleaseContext(handle_, 0);
    }
  }
  handle_ = 0;
  ctx_.reset();
  store_.reset();
}

// Starts from a released state because OpenSigner may call it twice on one signer. Some early
// returns leave the context in place; OpenSigner's own release after a failure covers them.
base::Error WinSigner::open(Platform& plat, const std::string& thumbprint, const std::string* pin, bool silent,
                            HWND owner) {
  release();
  KX_TAKE(found, plat.findCert(thumbprint));
  store_ = std::move(found.store);
  ctx_ = std::move(found.ctx);
  auto cert = cms::ParseCertificate(
      std::string_view(reinterpret_cast<const char*>(ctx_->pbCertEncoded), ctx_->cbCertEncoded));
  if (!cert.ok()) {
    release();
    return apperr::Err(apperr::Wrap("KX-120", cert.error()));
  }
  pub_ = (*cert)->publicKey;
  name_ = certinfo::Parse(**cert).DisplayName();
  silent_ = silent;

  // CNG is preferred with CryptoAPI as the fallback, and the compare flag makes Windows check that
  // the key found belongs to this certificate.
  DWORD flags = CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG;
  void* param = nullptr;
  HWND window = owner;
  if (silent) {
    flags |= CRYPT_ACQUIRE_SILENT_FLAG;
  } else if (owner) {
    flags |= CRYPT_ACQUIRE_WINDOW_HANDLE_FLAG;
    // With the window flag the parameter is the address of an HWND, not the HWND itself.
    param = &window;
  }
  KX_NEED(*procs_, AcquireCertificatePrivateKey);
  BOOL callerFree = FALSE;
  if (!procs_->AcquireCertificatePrivateKey(ctx_.get(), flags, param, &handle_, &keySpec_, &callerFree)) {
    // Read at once, because the calls made by release could overwrite the thread's last error.
    const DWORD code = GetLastError();
    // Zeroed first, so release does not try to free a handle from a failed acquisition.
    handle_ = 0;
    release();
    return MapCryptErr(code, name_, "mở khóa ký");
  }
  free_ = callerFree != FALSE;
  // Has to come before the PIN: reopening swaps the handle, and a PIN set on the old one would be
  // lost with it.
  if (!isNCrypt()) reopenInAESProvider(silent);
  if (pin) {
    if (base::Error err = setPIN(*pin)) {
      release();
      return err;
    }
  }
  return base::Error();
}

// A software key imported from a PFX lands in one of the old RSA providers, which have no SHA-256
// (signing would fail as if a token's driver were too old), and the acquisition gives those keys
// through CryptoAPI even when CNG is preferred. Windows' own tools open such a container in the
// RSA and AES provider, which keeps its keys in the same place and signs SHA-256: so do we. A key
// of any other provider (a token's own) stays as acquired, and so does this one when the reopening
// fails.
void WinSigner::reopenInAESProvider(bool silent) {
  if (!procs_->CryptAcquireContextW) return;
  // The first call only asks for the size; the second fills the buffer.
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(ctx_.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ||
      size < sizeof(CRYPT_KEY_PROV_INFO)) {
    return;
  }
  // Rounds up to whole 64-bit words, so 100 bytes take 13 words. The strings in the structure
  // point into this same buffer, so it must stay alive while info is used.
  std::vector<std::uint64_t> buf((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));  // aligned
  if (!CertGetCertificateContextProperty(ctx_.get(), CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) return;
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  if (info->dwProvType != PROV_RSA_FULL || !info->pwszContainerName) return;
  // No name: the type's default, one of the same old providers.
  const std::wstring prov = info->pwszProvName ? info->pwszProvName : L"";
  if (!prov.empty() && prov != MS_DEF_PROV_W && prov != MS_ENHANCED_PROV_W && prov != MS_STRONG_PROV_W) return;
  HCRYPTPROV aes = 0;
  // The machine flag is carried over, or a machine-wide container would be looked up among the
  // user's own keys.
  const DWORD flags = (info->dwFlags & CRYPT_MACHINE_KEYSET) | (silent ? CRYPT_SILENT : 0);
  // The acquired handle is untouched until this succeeds, so a failure leaves a usable key.
  if (!procs_->CryptAcquireContextW(&aes, info->pwszContainerName, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, flags)) return;
  if (handle_ && free_ && procs_->CryptReleaseContext) (void)procs_->CryptReleaseContext(handle_, 0);
  handle_ = aes;
  free_ = true;
  // The key pair the container holds, when the acquisition named neither (wine's PFX import
  // records 3).
  if (keySpec_ == AT_KEYEXCHANGE || keySpec_ == AT_SIGNATURE || !procs_->CryptGetUserKey) return;
  // Takes the first pair that exists, key exchange before signature. The key handle is only a
  // probe and is closed at once; when neither is found, keySpec_ stays as it was.
  for (const DWORD pair : {DWORD(AT_KEYEXCHANGE), DWORD(AT_SIGNATURE)}) {
    HCRYPTKEY key = 0;
    if (!procs_->CryptGetUserKey(aes, pair, &key)) continue;
    if (procs_->CryptDestroyKey) (void)procs_->CryptDestroyKey(key);
    keySpec_ = pair;
    return;
  }
}

base::Error WinSigner::setPIN(const std::string& pin) {
  if (isNCrypt()) {
    // The property is a zero-terminated string, so an embedded zero would silently shorten the
    // PIN.
    if (pin.find('\0') != std::string::npos) return apperr::Err(apperr::New("KX-112"));
    std::wstring w = W(pin);
    KX_NEED(*procs_, NCryptSetProperty);
    // The length is in bytes and includes the terminator: six digits give (6 + 1) * 2 = 14.
    const SECURITY_STATUS st = procs_->NCryptSetProperty(handle_, NCRYPT_PIN_PROPERTY,
                                                         reinterpret_cast<PBYTE>(w.data()),
                                                         static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)), 0);
    SecureZeroMemory(w.data(), w.size() * sizeof(wchar_t));
    return st == 0 ? base::Error() : PINSetErr(static_cast<std::uint32_t>(st), name_);
  }
  std::string buf = pin;
  buf.push_back('\0');
  // The PIN kind that matches the key pair goes first, and the other is tried only if the driver
  // refuses it. When both fail, the code of the second attempt is reported.
  const DWORD order[2] = {keySpec_ == AT_SIGNATURE ? DWORD(PP_SIGNATURE_PIN) : DWORD(PP_KEYEXCHANGE_PIN),
                          keySpec_ == AT_SIGNATURE ? DWORD(PP_KEYEXCHANGE_PIN) : DWORD(PP_SIGNATURE_PIN)};
  DWORD code = 0;
  bool ok = false;
  if (procs_->CryptSetProvParam) {
    for (DWORD param : order) {
      if (procs_->CryptSetProvParam(handle_, param, reinterpret_cast<const BYTE*>(buf.data()), 0)) {
        ok = true;
        break;
      }
      code = GetLastError();
    }
  }
  SecureZeroMemory(buf.data(), buf.size());
  // Tested only after the wipe, so the local copy of the PIN is cleared on this path as well.
  if (!procs_->CryptSetProvParam) return missingProc("CryptSetProvParam");
  return ok ? base::Error() : PINSetErr(static_cast<std::uint32_t>(code), name_);
}

base::Error WinSigner::signNCrypt(const std::string& digest, std::string& out) {
  KX_NEED(*procs_, NCryptSignHash);
  const bool rsa = pub_.type == cms::KeyType::RSA;
  // Names the hash so that CNG can build the PKCS#1 block around the digest. ECDSA has no padding
  // and gets a null pointer and no padding flag.
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
  DWORD flags = rsa ? BCRYPT_PAD_PKCS1 : 0;
  if (silent_) flags |= NCRYPT_SILENT_FLAG;
  std::string hash = digest;
  DWORD size = static_cast<DWORD>(sigSize(pub_));
  // At most two attempts. The second happens only when the driver reports a short buffer and asks
  // for more than was offered, within kMaxSignatureBuffer: a guess of 256 with 512 reported leads
  // to one retry at 512.
  for (bool retried = false;; retried = true) {
    std::string buf(size, '\0');
    DWORD got = 0;
    const SECURITY_STATUS st = procs_->NCryptSignHash(
        handle_, rsa ? &padding : nullptr, reinterpret_cast<PBYTE>(hash.data()), static_cast<DWORD>(hash.size()),
        reinterpret_cast<PBYTE>(buf.data()), size, &got, flags);
    const auto code = static_cast<std::uint32_t>(st);
    if (code == 0) {
      if (got == 0 || got > size) {
        return apperr::Err(apperr::New("KX-120")->WithDetail("kích thước chữ ký bất thường"));
      }
      buf.resize(got);
      if (rsa) {
        out = std::move(buf);
        return base::Error();
      }
      // CNG returns the two ECDSA numbers side by side at fixed width, while Sign hands out DER.
      auto der = cms::ECDSARawToDER(buf);
      if (!der.ok()) return apperr::Err(apperr::Wrap("KX-120", der.error()));
      out = std::move(*der);
      return base::Error();
    }
    if (!retried && IsBufferTooSmall(code) && got > size && got <= kMaxSignatureBuffer) {
      size = got;
      continue;
    }
    return MapCryptErr(code, name_, "ký (CNG)");
  }
}

base::Error WinSigner::signCAPI(const std::string& digest, std::string& out) {
  if (pub_.type != cms::KeyType::RSA) {
    return apperr::Err(apperr::New("KX-120")->WithDetail("khóa không phải RSA nhưng driver dùng CryptoAPI cũ"));
  }
  KX_NEED(*procs_, CryptCreateHash);
  KX_NEED(*procs_, CryptSetHashParam);
  KX_NEED(*procs_, CryptSignHashW);
  KX_NEED(*procs_, CryptDestroyHash);
  HCRYPTHASH hash = 0;
  // The hash object is never fed any data: it is created empty and given the finished digest
  // below. That call takes no length and reads as many bytes as SHA-256 has, so it depends on Sign
  // having checked for 32.
  if (!procs_->CryptCreateHash(handle_, CALG_SHA_256, 0, 0, &hash)) {
    return MapCryptErr(GetLastError(), name_, "tạo băm SHA-256");
  }
  // Destroys the hash on each return below. The procedure was checked before the hash was created,
  // so the destructor can call it without a test.
  struct Destroy {
    const CryptoProcs& p;
    HCRYPTHASH h;
    ~Destroy() { (void)p.CryptDestroyHash(h); }
  } destroy{*procs_, hash};
  if (!procs_->CryptSetHashParam(hash, HP_HASHVAL, reinterpret_cast<const BYTE*>(digest.data()), 0)) {
    return MapCryptErr(GetLastError(), name_, "nạp giá trị băm");
  }
  DWORD size = static_cast<DWORD>(sigSize(pub_));
  for (bool retried = false;; retried = true) {
    std::string buf(size, '\0');
    // Unlike the CNG call, this one reads the buffer's capacity from the same variable it writes
    // the length to.
    DWORD got = size;
    if (procs_->CryptSignHashW(hash, keySpec_, nullptr, 0, reinterpret_cast<BYTE*>(buf.data()), &got)) {
      if (got == 0 || got > size) {
        return apperr::Err(apperr::New("KX-120")->WithDetail("kích thước chữ ký bất thường"));
      }
      // Trimmed before the reversal; otherwise unused zeros at the end would become the start of
      // the signature.
      buf.resize(got);
      out.assign(buf.rbegin(), buf.rend());  // CryptoAPI writes the signature little-endian
      return base::Error();
    }
    const auto code = static_cast<std::uint32_t>(GetLastError());
    if (!retried && IsBufferTooSmall(code) && got > size && got <= kMaxSignatureBuffer) {
      size = got;
      continue;
    }
    return MapCryptErr(code, name_, "ký (CryptoAPI)");
  }
}

base::Result<std::string> WinSigner::Sign(std::string_view digest) {
  if (digest.size() != 32) return base::New("giá trị băm không phải SHA-256");
  std::shared_ptr<KeyWorker> w;
  {
    base::MutexLock lock(mu_);
    // The copy keeps the worker alive through the call even if Close drops the signer's reference
    // meanwhile.
    w = worker_;
  }
  if (!w) return base::New("khóa ký đã được đóng");
  std::string out;
  const std::string d(digest);
  KX_TRY_ERR(w->Do([&] { return isNCrypt() ? signNCrypt(d, out) : signCAPI(d, out); }));
  return out;
}

// Swapping the pointer out makes a second Close do nothing and turns away later Sign calls. The
// thread is joined when the last reference goes, outside mu_.
void WinSigner::Close() {
  std::shared_ptr<KeyWorker> w;
  {
    base::MutexLock lock(mu_);
    w.swap(worker_);
  }
  if (!w) return;
  (void)w->Do([&] {
    release();
    return base::Error();
  });
}

}  // namespace

base::Result<std::shared_ptr<desktop::KeySigner>> Platform::OpenSigner(const std::string& thumbprint,
                                                                       const desktop::SignerOptions& opts) {
  auto signer = std::make_shared<WinSigner>(opts_.crypto);
  auto worker = std::make_shared<KeyWorker>();
  // Fetched on the calling thread before the job is handed over.
  const HWND owner = hwnd();
  base::Error err = worker->Do([&] {
    if (!opts.PIN.empty()) {
      // The first attempt with a PIN is silent and has no window. Only KX-114 leads to a second
      // one, and only if the caller allows windows; other errors such as KX-112 return at once, so
      // the PIN is not presented again.
      base::Error first = signer->open(*this, thumbprint, &opts.PIN, true, nullptr);
      apperr::Ptr coded = apperr::As(first);
      // A driver that takes the PIN only with its own window: once more, not silent.
      if (first && !opts.Silent && coded && coded->code == "KX-114") {
        return signer->open(*this, thumbprint, &opts.PIN, false, owner);
      }
      return first;
    }
    return signer->open(*this, thumbprint, nullptr, opts.Silent, owner);
  });
  // The signer has no worker yet, so its destructor would release nothing; the clean-up has to be
  // sent to the local worker here.
  if (err) {
    (void)worker->Do([&] {
      signer->release();
      return base::Error();
    });
    return err;
  }
  {
    // Published last, so Sign cannot reach a key that is only half open.
    base::MutexLock lock(signer->mu_);
    signer->worker_ = std::move(worker);
  }
  return std::shared_ptr<desktop::KeySigner>(signer);
}

// Proves the PIN by signing a random digest and checking the result against the certificate's
// public key. Opening is silent, so a problem with the PIN comes back as an error instead of a
// prompt.
base::Error Platform::TestPIN(const std::string& thumbprint, const std::string& pin) {
  KX_TAKE(signer, OpenSigner(thumbprint, desktop::SignerOptions{pin, true}));
  const std::string digest = sys::RandomBytes(32);
  auto sig = signer->Sign(digest);
  // Keeps its default when the certificate cannot be read again; the comparison below then runs
  // only if the type is RSA or ECDSA.
  cms::PublicKey pub;
  {
    auto found = findCert(thumbprint);
    if (found.ok()) {
      auto cert = cms::ParseCertificate(
          std::string_view(reinterpret_cast<const char*>(found->ctx->pbCertEncoded), found->ctx->cbCertEncoded));
      if (cert.ok()) pub = (*cert)->publicKey;
    }
  }
  // Closed before the results are judged, so the key is released whatever the outcome.
  signer->Close();
  if (!sig.ok()) return sig.error();
  if (pub.type == cms::KeyType::RSA || pub.type == cms::KeyType::ECDSA) {
    // The call returns an error, so a true condition means the signature did not match.
    if (cms::VerifyDigestSignature(pub, sys::HashAlg::SHA256, digest, *sig)) {
      return apperr::Err(apperr::New("KX-120")->WithDetail("chữ ký thử không khớp khóa công khai"));
    }
  }
  return base::Error();
}

}  // namespace winplat
