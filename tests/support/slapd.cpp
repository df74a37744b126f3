// Starting, seeding, querying and stopping the unit tests' real slapd.
#include "tests/support/slapd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "telemetry/base/fd.hpp"

namespace zt::testing {
namespace {

// Debian's paths of the OpenLDAP server and client tools.
constexpr char kSlapd[] = "/usr/sbin/slapd";
constexpr char kSlapadd[] = "/usr/sbin/slapadd";
constexpr char kLdapWhoami[] = "/usr/bin/ldapwhoami";
constexpr char kLdapModify[] = "/usr/bin/ldapmodify";
constexpr char kLdapSearch[] = "/usr/bin/ldapsearch";

constexpr char kSuffix[] = "O=acme";
constexpr char kLoopback[] = "127.0.0.1";
// slapd answers within a fraction of a second; these only bound a broken
// start or stop.
constexpr auto kReadyTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPollPause = std::chrono::milliseconds(20);
// Another process may take a port between our choosing it and slapd
// binding it; a new pair of ports usually succeeds.
constexpr int kLaunchAttempts = 3;
constexpr size_t kLogTailBytes = 2000;

[[noreturn]] void Die(const std::string& what) { throw std::runtime_error("slapd helper: " + what); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!(out << text) || !out.flush()) Die("cannot write " + path);
}

std::string Tail(const std::string& text) {
  return text.size() <= kLogTailBytes ? text : text.substr(text.size() - kLogTailBytes);
}

void ReplaceAll(std::string& text, std::string_view key, std::string_view value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
}

// The LDAP URL of a local socket, its slashes %-encoded.
std::string LdapiUrl(const std::string& socket_path) {
  std::string encoded = socket_path;
  ReplaceAll(encoded, "/", "%2F");
  return "ldapi://" + encoded;
}

// A port nobody listens on now: the kernel's pick for a socket bound to 0.
int FreePort() {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) Die(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    Die(std::string("choosing a port: ") + std::strerror(errno));
  return ntohs(addr.sin_port);
}

// Starts `argv` (argv[0] an absolute path) with standard input empty and
// standard output and error appended to `output`. With `die_with_parent`
// the child gets SIGKILL when the thread that started it ends, so that a
// crashed test leaves no server behind.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output, bool die_with_parent) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) Die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (die_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);  // fails only for an unknown `how`
    (void)::signal(SIGTERM, SIG_DFL);
    (void)::signal(SIGPIPE, SIG_DFL);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status, or -1 when a signal ended the child.
int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run(const std::vector<std::string>& argv, const std::string& output) {
  return WaitExit(Spawn(argv, output, /*die_with_parent=*/false));
}

void RunOrDie(const std::vector<std::string>& argv, const std::string& output) {
  std::filesystem::remove(output);
  if (Run(argv, output) != 0) Die(argv[0] + " failed: " + Tail(ReadFile(output)));
}

// LDIF's base64 values ("attr:: ...").
std::string DecodeBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) Die("bad base64 in ldapsearch output");
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string SandboxDir() {
  // Set inside scripts/sandbox; lets a test binary built elsewhere find it.
  if (const char* dir = std::getenv("ZT_SANDBOX_D"); dir != nullptr && *dir != '\0') return dir;
#ifdef ZT_SOURCE_DIR
  return std::string(ZT_SOURCE_DIR) + "/scripts/sandbox.d";
#else
  // The test-support library is compiled without ZT_SOURCE_DIR; CMake hands
  // the compiler absolute source paths, so this file leads to the tree.
  return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" / "sandbox.d")
      .string();
#endif
}

Slapd::Slapd(const SlapdOptions& options) : ldaps_(options.ldaps) {
  sandbox_dir_ = SandboxDir();
  Configure(options);
  for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
    if (Launch()) return;
  }
  Die("slapd did not start: " + Tail(Log()));
}

Slapd::~Slapd() { Stop(); }

// Reads the accounts, fills the templates and builds cn=config and the tree
// offline with slapadd, which is much faster than loading a running server.
void Slapd::Configure(const SlapdOptions& options) {
  std::istringstream accounts(ReadFile(sandbox_dir_ + "/accounts"));
  for (std::string line; std::getline(accounts, line);) {
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "admin_dn") admin_dn_ = value;
    if (key == "admin_password") admin_password_ = value;
    if (key == "proxy_dn") proxy_dn_ = value;
    if (key == "proxy_password") proxy_password_ = value;
    if (key == "config_dn") config_dn_ = value;
    if (key == "config_password") config_password_ = value;
  }
  if (admin_dn_.empty() || proxy_dn_.empty() || config_dn_.empty())
    Die("incomplete " + sandbox_dir_ + "/accounts");

  const std::string& dir = dir_.path();
  WriteText(dir + "/cert.pem", options.identity.cert_pem);
  WriteText(dir + "/key.pem", options.identity.key_pem);
  WriteText(dir + "/ca.pem", options.ca_pem);
  ldapi_url_ = LdapiUrl(dir + "/ldapi");

  std::string config = ReadFile(sandbox_dir_ + "/config.ldif.in");
  const std::string schema_line =
      options.telemetry_schema ? "include: file://" + sandbox_dir_ + "/schema-telemetry.ldif" : "";
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"@STATE@", dir},
                                                        {"@SANDBOX_D@", sandbox_dir_},
                                                        {"@CERT@", dir + "/cert.pem"},
                                                        {"@KEY@", dir + "/key.pem"},
                                                        {"@CA@", dir + "/ca.pem"},
                                                        {"@CONFIG_DN@", config_dn_},
                                                        {"@CONFIG_PW@", config_password_},
                                                        {"@ADMIN_DN@", admin_dn_},
                                                        {"@PROXY_DN@", proxy_dn_},
                                                        {"@TELEMETRY_SCHEMA@", schema_line}}) {
    ReplaceAll(config, key, value);
  }
  std::string tree = ReadFile(sandbox_dir_ + "/tree.ldif.in");
  ReplaceAll(tree, "@ADMIN_PW@", admin_password_);
  ReplaceAll(tree, "@PROXY_PW@", proxy_password_);
  WriteText(dir + "/config.ldif", config);
  WriteText(dir + "/tree.ldif", tree);
  std::filesystem::create_directories(dir + "/conf");
  std::filesystem::create_directories(dir + "/data");
  RunOrDie({kSlapadd, "-n0", "-F", dir + "/conf", "-l", dir + "/config.ldif"}, dir + "/slapadd.log");
  RunOrDie({kSlapadd, "-q", "-F", dir + "/conf", "-b", kSuffix, "-l", dir + "/tree.ldif"},
           dir + "/slapadd.log");
}

// Starts slapd on two new ports; false when it exits or does not answer.
bool Slapd::Launch() {
  ldaps_port_ = FreePort();
  do {
    ldap_port_ = FreePort();
  } while (ldap_port_ == ldaps_port_);
  ldaps_address_ = std::string(kLoopback) + ":" + std::to_string(ldaps_port_);
  ldap_address_ = std::string(kLoopback) + ":" + std::to_string(ldap_port_);
  std::string urls = "ldap://" + ldap_address_ + "/ " + ldapi_url_;
  if (ldaps_) urls = "ldaps://" + ldaps_address_ + "/ " + urls;
  // In the foreground (-d), so that it stays our child to stop and wait for.
  pid_ = Spawn({kSlapd, "-F", dir_.path() + "/conf", "-h", urls, "-d", "stats"}, dir_.path() + "/slapd.log",
               /*die_with_parent=*/true);
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  const std::string whoami_log = dir_.path() + "/whoami.log";
  while (std::chrono::steady_clock::now() < deadline) {
    if (Run({kLdapWhoami, "-H", ldapi_url_, "-x", "-D", admin_dn_, "-w", admin_password_}, whoami_log) == 0)
      return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up, e.g. a port was taken
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(kPollPause);
  }
  Stop();
  return false;
}

void Slapd::Stop() {
  if (pid_ <= 0) return;
  // A server that has already ended is reaped below all the same.
  (void)::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPollPause);
  }
  pid_ = -1;
}

std::string Slapd::Log() const {
  std::ifstream in(dir_.path() + "/slapd.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Slapd::AddTelemetrySchema() {
  RunOrDie({kLdapModify, "-a", "-H", ldapi_url_, "-x", "-D", config_dn_, "-w", config_password_, "-f",
            sandbox_dir_ + "/schema-telemetry.ldif"},
           dir_.path() + "/ldapmodify.log");
}

void Slapd::Modify(const std::string& ldif) {
  const std::string file = dir_.path() + "/change.ldif";
  WriteText(file, ldif);
  RunOrDie({kLdapModify, "-H", ldapi_url_, "-x", "-D", admin_dn_, "-w", admin_password_, "-f", file},
           dir_.path() + "/ldapmodify.log");
}

void Slapd::Set(const std::string& dn, const std::string& attribute, const std::string& value) {
  Modify("dn: " + dn + "\nchangetype: modify\nreplace: " + attribute + "\n" + attribute + ": " + value +
         "\n");
}

void Slapd::Clear(const std::string& dn, const std::string& attribute) {
  // A replace without values removes the attribute and, unlike a delete,
  // accepts an attribute that is not there.
  Modify("dn: " + dn + "\nchangetype: modify\nreplace: " + attribute + "\n");
}

std::vector<std::string> Slapd::Get(const std::string& dn, const std::string& attribute) {
  const std::string output = dir_.path() + "/ldapsearch.out";
  RunOrDie({kLdapSearch, "-LLL", "-o", "ldif-wrap=no", "-H", ldapi_url_, "-x", "-D", admin_dn_, "-w",
            admin_password_, "-b", dn, "-s", "base", "(objectClass=*)", attribute},
           output);
  std::vector<std::string> values;
  std::istringstream lines(ReadFile(output));
  for (std::string line; std::getline(lines, line);) {
    if (StartsWithNoCase(line, attribute + ":: ")) {
      values.push_back(DecodeBase64(std::string_view(line).substr(attribute.size() + 3)));
    } else if (StartsWithNoCase(line, attribute + ": ")) {
      values.push_back(line.substr(attribute.size() + 2));
    }
  }
  return values;
}

}  // namespace zt::testing
