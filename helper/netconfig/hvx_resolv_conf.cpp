#include "helper/netconfig/hvx_resolv_conf.h"

#include <cstddef>

namespace {

constexpr std::string_view kBegin = "# halvlink begin";
constexpr std::string_view kEnd = "# halvlink end";
// First line of a block that had to put a line end behind a last line that had none; removing
// the block takes that line end away again.
constexpr std::string_view kJoined = "# halvlink joined";
constexpr std::string_view kNameserver = "nameserver";

struct Line {
  size_t start;
  size_t end;   // past the line's text, before its '\n'
  size_t next;  // start of the next line
  std::string_view text;
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back({at, end, next, text.substr(at, end - at)});
    at = next;
  }
  return lines;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// The server of a "nameserver" line as glibc reads it; "" for any other line.
std::string_view ServerOf(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (line.substr(i, kNameserver.size()) != kNameserver) return {};
  i += kNameserver.size();
  if (i >= line.size() || !IsBlank(line[i])) return {};
  while (i < line.size() && IsBlank(line[i])) ++i;
  size_t j = i;
  while (j < line.size() && !IsBlank(line[j]) && line[j] != '#' && line[j] != ';') ++j;
  return line.substr(i, j - i);
}

// A line we write inside a block: "nameserver <server>" and nothing else.
bool IsOurServerLine(std::string_view line) {
  const std::string_view server = ServerOf(line);
  return !server.empty() && line.size() == kNameserver.size() + 1 + server.size() &&
         line.substr(0, kNameserver.size()) == kNameserver && line[kNameserver.size()] == ' ';
}

struct Block {
  size_t first;  // line index of the begin line
  size_t last;   // line index of the end line
  bool joined;
};

std::vector<Block> FindBlocks(const std::vector<Line>& lines) {
  std::vector<Block> blocks;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text != kBegin) continue;
    size_t j = i + 1;
    const bool joined = j < lines.size() && lines[j].text == kJoined;
    if (joined) ++j;
    while (j < lines.size() && IsOurServerLine(lines[j].text)) ++j;
    if (j < lines.size() && lines[j].text == kEnd) {
      blocks.push_back({i, j, joined});
      i = j;
    }
  }
  return blocks;
}

std::vector<std::string> Servers(std::string_view text, bool ours) {
  const std::vector<Line> lines = SplitLines(text);
  const std::vector<Block> blocks = FindBlocks(lines);
  std::vector<std::string> out;
  size_t b = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    while (b < blocks.size() && blocks[b].last < i) ++b;
    const bool inside = b < blocks.size() && i >= blocks[b].first && i <= blocks[b].last;
    if (inside != ours) continue;
    const std::string_view server = ServerOf(lines[i].text);
    if (!server.empty()) out.emplace_back(server);
  }
  return out;
}

}  // namespace

std::vector<std::string> HVXResolvConf::systemServers(std::string_view text) {
  return Servers(text, false);
}

std::vector<std::string> HVXResolvConf::ourServers(std::string_view text) {
  return Servers(text, true);
}

std::string HVXResolvConf::withoutBlock(std::string_view text) {
  const std::vector<Line> lines = SplitLines(text);
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;  // bytes of text already handled
  for (const Block& block : FindBlocks(lines)) {
    size_t cut = lines[block.first].start;
    // The line end in front of a joined block was ours, as long as the block still ends the
    // file; with lines after it, taking it away would join two lines that are not ours.
    const bool last = lines[block.last].next == text.size();
    if (block.joined && last && cut > copied && text[cut - 1] == '\n') --cut;
    out.append(text.substr(copied, cut - copied));
    copied = lines[block.last].next;
  }
  out.append(text.substr(copied));
  return out;
}

std::string HVXResolvConf::withBlock(std::string_view text,
                                     const std::vector<std::string>& servers) {
  std::string out = withoutBlock(text);
  if (servers.empty()) return out;
  const bool joined = !out.empty() && out.back() != '\n';
  if (joined) out += '\n';
  out += kBegin;
  out += '\n';
  if (joined) {
    out += kJoined;
    out += '\n';
  }
  for (const std::string& server : servers) {
    out += kNameserver;
    out += ' ';
    out += server;
    out += '\n';
  }
  out += kEnd;
  out += '\n';
  return out;
}
