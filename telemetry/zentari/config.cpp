// The reader of the local directory configuration: three settings found
// line by line, no trimming and no comment syntax.
#include "telemetry/zentari/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "telemetry/base/fd.hpp"

namespace zt::zentari {
namespace {

constexpr char kNameKey[] = "trel.server-name";
constexpr char kContextKey[] = "trel.server-context";
constexpr char kTreeKey[] = "base.tree-name";

// A line holds at most this many bytes before its line feed, a carriage
// return included; one byte more ends the reading with an error.
constexpr size_t kMaxLineBytes = 65'535;
constexpr size_t kReadChunk = 64 * 1024;

constexpr char kLineTooLong[] = "line too long";

// Reads a file line by line from an open descriptor, keeping at most one
// line and one chunk in memory.
class LineReader {
 public:
  LineReader(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // The next line without its line feed and without one carriage return at
  // its end; nullopt at the end of the file.
  Result<std::optional<std::string>> Next() {
    for (;;) {
      size_t lf = buf_.find('\n', pos_);
      size_t pending = (lf == std::string::npos ? buf_.size() : lf) - pos_;
      if (pending > kMaxLineBytes) return Fail(kLineTooLong);
      if (lf != std::string::npos) {
        std::string line = buf_.substr(pos_, pending);
        pos_ = lf + 1;
        return StripCR(std::move(line));
      }
      if (eof_) {
        if (pos_ == buf_.size()) return std::nullopt;
        std::string line = buf_.substr(pos_);
        pos_ = buf_.size();
        return StripCR(std::move(line));
      }
      if (auto filled = Fill(); !filled) return Fail(filled.error());
    }
  }

 private:
  static std::optional<std::string> StripCR(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  Status Fill() {
    buf_.erase(0, pos_);
    pos_ = 0;
    char chunk[kReadChunk];
    ssize_t n;
    do {
      n = ::read(fd_.get(), chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(PathErrorText("read", path_, errno));
    if (n == 0) eof_ = true;
    buf_.append(chunk, static_cast<size_t>(n));
    return {};
  }

  Fd fd_;
  std::string path_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

struct ServerSettings {
  std::string name, context, tree;
};

// The name is the second piece of the whole line split at every "=", so the
// text before the key counts as well: "x=1 trel.server-name=srv1" names
// "1 trel.server-name".
void TakeName(const std::string& line, std::string& name) {
  size_t first = line.find('=');
  if (first == std::string::npos) return;
  size_t next = line.find('=', first + 1);
  name = line.substr(first + 1, next == std::string::npos ? std::string::npos : next - first - 1);
}

void TakeAfterFirstEquals(const std::string& line, std::string& value) {
  size_t first = line.find('=');
  if (first != std::string::npos) value = line.substr(first + 1);
}

// No trimming and no comment syntax: a commented-out line that holds a key
// counts like any other, as the directory service itself reads it.
void ApplyLine(const std::string& line, ServerSettings& s) {
  if (line.find(kNameKey) != std::string::npos) TakeName(line, s.name);
  if (line.find(kContextKey) != std::string::npos) TakeAfterFirstEquals(line, s.context);
  if (line.find(kTreeKey) != std::string::npos) TakeAfterFirstEquals(line, s.tree);
}

Result<ServerSettings> ReadServerSettings(LineReader& reader) {
  ServerSettings settings;
  for (;;) {
    auto line = reader.Next();
    if (!line) return Fail(line.error());
    if (!*line) return settings;
    ApplyLine(**line, settings);
  }
}

}  // namespace

Result<ServerCxt> GetServerCxt() { return GetServerCxtFrom(kServerConfig); }

Result<ServerCxt> GetServerCxtFrom(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0)
    return Fail("Failed to get server FDN from trel.conf, file open error = " +
                PathErrorText("open", path, errno));
  LineReader reader(Fd(raw), path);  // closes the file on every path out
  auto settings = ReadServerSettings(reader);
  if (!settings)
    return Fail("Failed to get server FDN from trel.conf, error while reading file = " +
                settings.error().text());
  if (settings->name.empty() || settings->context.empty() || settings->tree.empty())
    return Fail(
        "Failed to get server FDN from trel.conf, unable to find server-name, "
        "server-context, and tree-name (one or more)");
  return ServerCxt{settings->name,
                   ".CN=" + settings->name + "." + settings->context + ".T=" + settings->tree + "."};
}

}  // namespace zt::zentari
