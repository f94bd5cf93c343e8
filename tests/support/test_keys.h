// Keys for the signing tests: the cms tests' software keys behind the KeySigner interface, as
// the job's signer set hands them to the signing of a file.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/apperr/apperr.h"
#include "internal/certinfo/certinfo.h"
#include "internal/desktop/core/sign_file.h"
#include "tests/cms/pki.h"
#include "tests/support/fake_platform.h"

namespace desktoptest {

// A software key; hook, when set, answers in its place (a driver error, a slow token ...).
class SoftSigner : public desktop::KeySigner {
 public:
  explicit SoftSigner(const std::string& name) : key_(std::make_shared<cmstest::SoftKey>(name)) {}
  void Close() override { closed = true; }
  base::Result<std::string> Sign(std::string_view digest) override {
    ++signs;
    if (hook) return hook(digest, *key_);
    return key_->Sign(digest);
  }
  std::function<base::Result<std::string>(std::string_view, const cmstest::SoftKey&)> hook;
  std::atomic<int> signs{0};
  std::atomic<bool> closed{false};

 private:
  std::shared_ptr<cmstest::SoftKey> key_;
};

// A test PKI certificate ("signer", "plain", "org", ...) with its key, under the test root.
inline std::shared_ptr<desktop::OpenSigner> TestKey(const std::string& name) {
  auto k = std::make_shared<desktop::OpenSigner>();
  k->entry.Cert = cmstest::Cert(name);
  k->entry.Info = certinfo::Parse(*k->entry.Cert);
  k->entry.HasKey = true;
  k->key = std::make_shared<SoftSigner>(name);
  k->chain = {cmstest::Cert("root")};
  k->thumb = k->entry.Info.Thumbprint;
  return k;
}

inline SoftSigner& Soft(const desktop::OpenSigner& k) { return static_cast<SoftSigner&>(*k.key); }

// The keys of a job by thumbprint; asks counts the opening of each.
struct TestKeys {
  std::map<std::string, std::shared_ptr<desktop::OpenSigner>> keys;
  std::map<std::string, int> asks;

  std::string add(const std::string& name) {
    auto k = TestKey(name);
    keys[k->entry.Info.Thumbprint] = k;
    return k->entry.Info.Thumbprint;
  }
  desktop::SignerSource source() {
    return
        [this](const base::Context&, const std::string& thumb) -> base::Result<std::shared_ptr<desktop::OpenSigner>> {
          ++asks[thumb];
          auto it = keys.find(thumb);
          if (it == keys.end()) return apperr::Err(apperr::New("KX-101"));
          return it->second;
        };
  }
};

// Puts a test PKI certificate and its software key into a fake platform's store, under a PIN ("" takes
// any). sign, when set, signs in the key's place (to count, slow down or fail signatures).
inline certinfo::Info AddTestCert(
    testsupport::FakePlatform& p, const std::string& name, const std::string& pin = "",
    std::function<base::Result<std::string>(std::string_view, const cmstest::SoftKey&)> sign = nullptr,
    const std::string& provider = "Token") {
  auto cert = cmstest::Cert(name);
  auto info = certinfo::Parse(*cert);
  p.certs.push_back(desktop::CertEntry{cert, info, provider, true});
  auto soft = std::make_shared<cmstest::SoftKey>(name);
  p.AddKey(info.Thumbprint, {pin, [soft, sign](std::string_view d) { return sign ? sign(d, *soft) : soft->Sign(d); }});
  return info;
}

}  // namespace desktoptest
