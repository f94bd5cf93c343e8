// The Linux program quit while a helper of the desktop is open: a file dialog, or the PIN prompt of
// a signing, whose stand-in zenity would stay a minute. The program is gone within seconds and the
// helper with it; the log tells the quit as a quit, neither as "KX-999" nor as a PIN entry the user
// cancelled. And a large-file signing stopped by the end of the program, while its time-stamp
// authority keeps it waiting, leaves nothing in the output folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/large_pdf.h"
#include "cmd/kestrova/startup.h"
#include "internal/certinfo/certinfo.h"
#include "tests/linuxplat/linux_fixture.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

extern char** environ;

namespace {

using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ShellQuote;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// Alive and not a zombie.
bool alive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The program in a home of its own: its cache, configuration and data folders under the scratch
// folder, zenity a stand-in that notes its process id and arguments and then sleeps for a minute.
class Program {
 public:
  Program(const std::string& name, const std::vector<std::string>& args) : dir_(testsupport::ScratchDir(name)) {
    const std::string bin = dir_ + "/bin";
    std::filesystem::create_directories(bin);
    WriteFile(bin + "/zenity", "#!/bin/sh\necho $$ >> " + ShellQuote(dir_ + "/zenity.pids") + "\necho \"$*\" >> " +
                                   ShellQuote(zenityLog()) + "\nexec sleep 60\n");
    RunTool("chmod +x " + ShellQuote(bin + "/zenity"));
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const std::size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["HOME"] = dir_;
    env["XDG_CACHE_HOME"] = dir_ + "/cache";
    env["XDG_CONFIG_HOME"] = dir_ + "/config";
    env["XDG_DATA_HOME"] = dir_ + "/share";
    env["PATH"] = bin + ":/usr/bin:/bin";
    env["DISPLAY"] = ":kestrova-test";  // zenity's stand-in needs none, the program asks for one
    env["KESTROVA_PKCS11_MODULE"] = linuxtest::kSoftHSM;
    env["KESTROVA_SERVER"] = "http://127.0.0.1:9";  // nobody listens: refused at once
    env.erase("WAYLAND_DISPLAY");
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<std::string> argv = {KX_KESTROVA, "--no-browser", "--data", dataDir()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envText) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (pid_t z : zenityPids()) ::kill(z, SIGKILL);
  }

  std::string dataDir() const { return dir_ + "/data"; }
  std::string dir() const { return dir_; }
  std::string zenityLog() const { return dir_ + "/zenity.log"; }
  std::string output() const { return ReadFile(dir_ + "/out.txt"); }
  std::string logs() const {
    std::string all;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(dataDir() + "/logs", ec))
      all += ReadFile(f.path().string());
    return all;
  }

  // The instance file once it names this process.
  std::optional<shell::InstanceInfo> instance() const {
    std::optional<shell::InstanceInfo> info;
    WaitUntil([&] {
      if (pid_ <= 0 || !alive(pid_)) return true;
      info = shell::DecodeInstance(ReadFile(dir_ + "/cache/Kestrova/instance.json"));
      return info && info->pid == pid_;
    });
    return info && info->pid == pid_ ? info : std::nullopt;
  }

  // A call of the pages; its reply, or curl's complaint.
  std::string call(const shell::InstanceInfo& info, const std::string& name, const std::string& body = "{}") const {
    return RunTool(curl(info, name, body)).output;
  }
  // The same call left running, its reply written to `out`.
  void callLater(const shell::InstanceInfo& info, const std::string& name, const std::string& out) const {
    RunTool(curl(info, name, "{}") + " > " + ShellQuote(out) + " 2>&1 &");
  }

  // The helpers started so far (the stand-in's process ids).
  std::vector<pid_t> zenityPids() const {
    std::vector<pid_t> out;
    for (const auto& line : base::Split(ReadFile(dir_ + "/zenity.pids"), '\n')) {
      if (!line.empty()) out.push_back(static_cast<pid_t>(std::atoi(line.c_str())));
    }
    return out;
  }

  // Whether the process ended (and was collected) within the time.
  bool endsWithin(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  int exitCode() const { return exitCode_; }
  pid_t pid() const { return pid_; }

 private:
  static std::string curl(const shell::InstanceInfo& info, const std::string& name, const std::string& body) {
    return "curl -sS --max-time 120 -X POST -H " + ShellQuote("X-KX-Token: " + info.token) +
           " -H 'Content-Type: application/json' -d " + ShellQuote(body) + " http://" + info.addr + "/api/" + name;
  }

  std::string dir_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int exitCode_ = -1;
};

// Quits through the pages once the stand-in runs with `helperArg`; the program must be gone
// within 5 seconds, with the helper.
void quitWhileHelperRuns(Program& p, const shell::InstanceInfo& info, const std::string& helperArg) {
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(p.zenityLog()).find(helperArg) != std::string::npos; }))
      << ReadFile(p.zenityLog()) << p.logs() << p.output();
  const std::vector<pid_t> helpers = p.zenityPids();
  ASSERT_FALSE(helpers.empty());
  for (pid_t h : helpers) ASSERT_TRUE(alive(h)) << h;
  EXPECT_NE(p.call(info, "app.quit").find("\"ok\":true"), std::string::npos);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.endsWithin(std::chrono::seconds(5))) << "still running 5 s after the quit\n" << p.logs();
  std::printf(
      "quit took %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()));
  EXPECT_EQ(p.exitCode(), 0);
  for (pid_t h : helpers) EXPECT_FALSE(alive(h)) << "the helper " << h << " outlived the program";
  EXPECT_FALSE(std::filesystem::exists(p.dir() + "/cache/Kestrova/instance.json"));
}

TEST(Quit, WhileAFileDialogIsOpen) {
  KX_REQUIRE_TOOLS("curl");
  Program p("linuxapp_quit_dialog", {});
  auto info = p.instance();
  ASSERT_TRUE(info) << p.output();
  p.callLater(*info, "files.pick", p.dir() + "/pick.out");
  quitWhileHelperRuns(p, *info, "--file-selection");
  const std::string logs = p.logs();
  EXPECT_NE(logs.find("Dừng Kestrova"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("KX-999"), std::string::npos) << logs;
}

TEST(Quit, WhileASigningAsksForThePIN) {
  KX_REQUIRE_TOOLS("curl", "softhsm2-util", "pkcs11-tool");
  linuxtest::SoftTokens::Get();  // the tokens, and SOFTHSM2_CONF for the program
  const std::string pdf = testsupport::ScratchDir("linuxapp_quit_pdf") + "/hợp đồng.pdf";
  WriteFile(pdf, pdftest::ClassicPDF(pdftest::OnePageObjects()));
  Program p("linuxapp_quit_pin", {pdf});
  auto info = p.instance();
  ASSERT_TRUE(info) << p.output();
  std::string id;
  ASSERT_TRUE(WaitUntil([&] {
    auto j = nlohmann::json::parse(p.call(*info, "files.list"), nullptr, false);
    if (!j.is_object() || !j["data"]["rows"].is_array() || j["data"]["rows"].empty()) return false;
    id = j["data"]["rows"][0].value("id", "");
    return !id.empty();
  }));
  EXPECT_NE(p.call(*info, "files.update", nlohmann::json{{"ids", {id}}, {"template", "invisible"}}.dump())
                .find("\"ok\":true"),
            std::string::npos);
  const std::string thumb = certinfo::Thumbprint(*linuxtest::Cert("rsa"));
  const std::string started = p.call(*info, "sign.start", nlohmann::json{{"rows", {id}}, {"cert", thumb}}.dump());
  ASSERT_NE(started.find("\"ok\":true"), std::string::npos) << started;
  quitWhileHelperRuns(p, *info, "--hide-text");
  const std::string logs = p.logs();
  EXPECT_NE(logs.find("Dừng ký hợp đồng.pdf vì Kestrova thoát"), std::string::npos) << logs;
  for (const char* wrong : {"KX-111", "KX-999"})
    EXPECT_EQ(logs.find(wrong), std::string::npos) << wrong << "\n" << logs;
}

// A large-file signing whose time-stamp authority accepts the connection and never answers, the
// program ended by SIGTERM meanwhile: it is gone within 5 seconds, its exit limit unused, and the
// output folder holds neither a signed file nor a pass file.
TEST(Quit, WhileALargeFileSigningWaitsForItsTimeStamp) {
  KX_REQUIRE_TOOLS("curl", "python3", "softhsm2-util", "pkcs11-tool");
  linuxtest::SoftTokens::Get();
  const std::string work = testsupport::ScratchDir("linuxapp_quit_big_work");
  const std::string pdf = work + "/bản vẽ lớn.pdf";
  ASSERT_TRUE(benchsupport::WriteLargePDF(pdf, 64 << 20));
  const std::string out = work + "/đã ký";
  std::filesystem::create_directories(out);
  // The authority that never answers: it notes each connection and holds it.
  WriteFile(work + "/stall.py",
            "import socket, sys, time\n"
            "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8)\n"
            "open(sys.argv[1] + '.tmp', 'w').write('%d\\n' % s.getsockname()[1])\n"
            "import os; os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
            "held = []\n"
            "while True:\n"
            "    c, _ = s.accept(); held.append(c)\n"
            "    open(sys.argv[2], 'a').write('accepted\\n')\n");
  const std::string pid = base::TrimSpace(RunTool("python3 " + ShellQuote(work + "/stall.py") + " " +
                                                  ShellQuote(work + "/port") + " " + ShellQuote(work + "/accepted") +
                                                  " > /dev/null 2>&1 & echo $!")
                                              .output);
  struct Reaper {
    std::string pid;
    ~Reaper() { ::kill(std::atoi(pid.c_str()), SIGKILL); }
  } reaper{pid};
  const std::string port = base::TrimSpace(testsupport::WaitForFile(work + "/port"));
  ASSERT_FALSE(port.empty());

  Program p("linuxapp_quit_big", {});
  auto info = p.instance();
  ASSERT_TRUE(info) << p.output();
  const std::string thumb = certinfo::Thumbprint(*linuxtest::Cert("rsa"));
  for (const auto& [name, body] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"certs.savePin", {{"thumb", thumb}, {"pin", "1234"}}},
           {"settings.save", {{"useTsa", true}, {"tsaUrl", "http://127.0.0.1:" + port + "/"}}},
           {"folder.setOutput", {{"path", out}}},
           {"big.sign", {{"path", pdf}, {"cert", thumb}, {"template", "invisible"}}},
       }) {
    const std::string answer = p.call(*info, name, body.dump());
    ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << name << ": " << answer << p.logs();
  }
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(work + "/accepted").empty(); })) << p.logs();
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  ASSERT_TRUE(p.endsWithin(std::chrono::seconds(5))) << "still running 5 s after SIGTERM\n" << p.logs();
  EXPECT_EQ(p.exitCode(), 0);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(out)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
  const std::string logs = p.logs();
  EXPECT_NE(logs.find("Dừng lượt ký vì Kestrova thoát"), std::string::npos) << logs;
  for (const char* wrong : {"Đã ký file lớn", "Kestrova thoát không chờ việc còn chạy", "KX-999"})
    EXPECT_EQ(logs.find(wrong), std::string::npos) << wrong << "\n" << logs;
}

}  // namespace
