// The test side of the workflow server's double: makes its certificates and record-signing key
// with the openssl command line, starts it as a host process (from both builds), and drives it
// through its control calls.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/sys/http.h"

namespace wftest {

using Json = nlohmann::ordered_json;

class Double {
 public:
  // Starts a fresh double; fails the test (ADD_FAILURE) and leaves port() 0 when it cannot.
  Double();
  ~Double();
  Double(const Double&) = delete;
  Double& operator=(const Double&) = delete;

  int port() const { return port_; }
  // "https://localhost:<port>": the name the server certificate carries.
  std::string URL() const;
  // The test CA that issued the server certificate (trusted only where a test adds it).
  const std::string& CAPEM() const { return caPEM_; }
  // The record-signing key pair: the public key as PEM text, the private key's file.
  const std::string& RecordPublicKeyPEM() const { return recordPubPEM_; }
  std::string RecordKeyPath() const { return dir_ + "/records.key"; }
  const std::string& dir() const { return dir_; }

  // A control call; the answer's JSON (null when it failed, with a test failure).
  Json Control(const std::string& method, const std::string& path, const Json& body = Json());
  void Reset() { (void)Control("POST", "/_test/reset", Json::object()); }
  void AddFault(const Json& fault) { (void)Control("POST", "/_test/faults", fault); }
  void SetState(const Json& state) { (void)Control("POST", "/_test/state", state); }
  void ServeDownload(const Json& spec) { (void)Control("POST", "/_test/download", spec); }
  // The request log, oldest first; clear empties it afterwards.
  Json Log(bool clear = false);
  // Logs in the default user and gives the session token.
  std::string Login();

 private:
  std::string dir_, caPEM_, recordPubPEM_, pid_;
  int port_ = 0;
  std::shared_ptr<sys::HttpTransport> transport_;
};

// The fault-injecting proxy in front of a double (tests/wfserver/proxy.h): the program pointed
// at its address reaches the double through it, and its faults cut, stall and lose answers.
class FaultProxy {
 public:
  // Starts one in front of upstream; fails the test and leaves port() 0 when it cannot.
  explicit FaultProxy(const Double& upstream);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  std::string URL() const;
  Json Control(const std::string& method, const std::string& path, const Json& body = Json());
  void Reset() { (void)Control("POST", "/_proxy/reset", Json::object()); }
  // {"method"?, "path", "mode": "refuse"|"lose"|"cut"|"stall", "ms"?, "times"?}
  void AddFault(const Json& fault) { (void)Control("POST", "/_proxy/faults", fault); }
  // Ends every stall now.
  void Release() { (void)Control("POST", "/_proxy/release", Json::object()); }
  // The faulted exchanges, oldest first.
  Json Log() {
    Json j = Control("GET", "/_proxy/log");
    return j.is_array() ? j : Json::array();
  }
  // The stalls under way.
  int Holding() { return Control("GET", "/_proxy/holding").value("holding", -1); }

 private:
  std::string dir_, caPEM_, pid_;
  int port_ = 0;
  std::shared_ptr<sys::HttpTransport> transport_;
};

// One double for the whole test program, made on first use and stopped at the program's end;
// each test resets it. The same for the proxy in front of it.
inline Double* shared = nullptr;
inline Double& Server() {
  if (!shared) shared = new Double();
  return *shared;
}
inline FaultProxy* sharedProxy = nullptr;
inline FaultProxy& Proxy() {
  if (!sharedProxy) sharedProxy = new FaultProxy(Server());
  return *sharedProxy;
}
class SharedEnv : public ::testing::Environment {
 public:
  void TearDown() override {
    delete sharedProxy;
    sharedProxy = nullptr;
    delete shared;
    shared = nullptr;
  }
};
[[maybe_unused]] inline auto* const sharedEnv = ::testing::AddGlobalTestEnvironment(new SharedEnv);

// The first header of a logged request with that name (ASCII case ignored), or "" and found
// false.
std::string LoggedHeader(const Json& entry, const std::string& name, bool* found = nullptr);

}  // namespace wftest
