// Reads the bus's record and draws it: one lane per node, a bar per transmission coloured by what
// it carried, collisions in red with a mark above the lane, each transfer's span as a line under
// its camera's lane.
#include "busview.h"

#include <algorithm>
#include <istream>
#include <map>
#include <ostream>
#include <sstream>

namespace busview {

namespace {

// The frame's first unquoted bytes, from the wire bytes the node sent (sync, quoted bytes, ...).
std::vector<uint8_t> unquote(const std::string& hex) {
  std::vector<uint8_t> raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  std::vector<uint8_t> out;
  size_t i = (!raw.empty() && raw[0] == 0xBD) ? 1 : 0;
  for (; i < raw.size() && raw[i] != 0xBD; ++i) {
    if (raw[i] == 0xBC) {
      if (++i >= raw.size()) break;
      out.push_back(static_cast<uint8_t>(raw[i] - 0x20));
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

void classify(Transmission& t, const std::string& hex) {
  const std::vector<uint8_t> b = unquote(hex);
  if (t.collided) {
    t.kind = Kind::garbled;
  }
  if (b.size() < 2) return;
  const unsigned link_state = b[0] >> 4;
  if (link_state == 15) {
    t.sent = Kind::config;
    if (!t.collided) t.kind = Kind::config;
    return;
  }
  if (b.size() < 10) return;
  const unsigned hi_proto = b[4] >> 4, type = b[8];
  t.dst_node = static_cast<uint16_t>(((b[4] & 0xF) << 8) | b[5]);
  t.src_node = static_cast<uint16_t>(((b[6] & 0xF) << 8) | b[7]);
  t.tran = b[9];
  Kind k = Kind::other;
  if (link_state == 8) {
    k = Kind::broadcast;
  } else if (type >= 15 && type <= 19) {
    k = Kind::config;
  } else if (hi_proto == 0 && (type == 9 || type == 137)) {
    k = Kind::hello;
  } else if (hi_proto == 1 && type == 156) {
    k = Kind::file_ack;
  } else if (hi_proto == 1 && type == 28) {
    k = Kind::file_send;
    // Body: security (2), name and NUL, 0, close flag, offset (4).
    size_t p = 12;
    while (p < b.size() && b[p] != 0) ++p;
    if (p + 7 <= b.size()) {
      t.last_chunk = b[p + 2] != 0;
      t.offset = (uint32_t{b[p + 3]} << 24) | (uint32_t{b[p + 4]} << 16) | (uint32_t{b[p + 5]} << 8) | b[p + 6];
    }
  }
  t.sent = k;
  if (!t.collided) t.kind = k;
}

const char* colour(Kind k) {
  switch (k) {
    case Kind::file_send: return "#3b6fb6";
    case Kind::file_ack: return "#3a9a4a";
    case Kind::hello: return "#8a5ab8";
    case Kind::broadcast: return "#d08a1e";
    case Kind::config: return "#c2468c";
    case Kind::garbled: return "#d62728";
    case Kind::other: break;
  }
  return "#888888";
}

std::string esc(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '&') o += "&amp;";
    else o += c;
  }
  return o;
}

}  // namespace

std::optional<Record> parse(std::istream& in) {
  Record r;
  std::string line;
  if (!std::getline(in, line) || line.rfind("bus baud=", 0) != 0) return std::nullopt;
  std::istringstream head(line.substr(4));
  std::string word;
  while (head >> word) {
    if (word.rfind("baud=", 0) == 0) r.baud = std::stol(word.substr(5));
    if (word.rfind("nodes=", 0) == 0) {
      std::istringstream names(word.substr(6));
      std::string n;
      while (std::getline(names, n, ',')) r.nodes.push_back(n);
    }
  }
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string tag, hex;
    Transmission t;
    int collided = 0;
    if (!(ls >> tag >> t.start_us >> t.end_us >> t.node >> collided) || tag != "tx") continue;
    std::string mark;
    ls >> hex >> mark;
    t.collided = collided != 0;
    t.stopped = mark == "stopped";
    t.unseen = mark == "unseen";
    classify(t, hex);
    r.tx.push_back(t);
  }
  return r;
}

std::vector<Transfer> transfers(const Record& r) {
  std::map<std::string, Transfer> open;
  std::map<std::string, uint8_t> last_tran;
  std::vector<Transfer> done;
  for (const auto& t : r.tx) {
    if (t.kind == Kind::file_send && t.offset == 0 && open.count(t.node) == 0) {
      open[t.node] = Transfer{t.node, t.start_us, t.end_us, false};
    }
    if (t.kind == Kind::file_send && t.last_chunk && open.count(t.node) != 0) {
      open[t.node].end_us = t.end_us;
      last_tran[t.node] = t.tran;
    }
    if (t.kind == Kind::file_ack) {
      const std::string to = std::to_string(t.dst_node);
      auto it = open.find(to);
      if (it != open.end() && last_tran.count(to) != 0 && last_tran[to] == t.tran) {
        it->second.end_us = t.end_us;
        it->second.ended = true;
        done.push_back(it->second);
        open.erase(it);
        last_tran.erase(to);
      }
    }
  }
  for (auto& [node, tr] : open) done.push_back(tr);
  return done;
}

void draw_svg(const Record& r, std::ostream& o) {
  long long t_end = 1;
  for (const auto& t : r.tx) t_end = std::max(t_end, t.end_us);
  const int left = 110, width = 1400, lane = 46, top = 60;
  const int height = top + lane * static_cast<int>(r.nodes.size()) + 90;
  const double px = static_cast<double>(width) / static_cast<double>(t_end);
  auto x = [&](long long us) { return left + static_cast<double>(us) * px; };
  std::map<std::string, int> row;
  for (size_t i = 0; i < r.nodes.size(); ++i) row[r.nodes[i]] = static_cast<int>(i);
  size_t collisions = 0;
  for (const auto& t : r.tx) collisions += t.collided;

  o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << left + width + 30 << "\" height=\"" << height
    << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  o << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  o << "<text x=\"" << left << "\" y=\"22\" font-size=\"15\">RS-485 bus at " << r.baud << " baud: " << r.tx.size()
    << " transmissions, " << collisions << " collided, " << static_cast<double>(t_end) / 1e6 << " s</text>\n";
  for (size_t i = 0; i < r.nodes.size(); ++i) {
    const int y = top + lane * static_cast<int>(i);
    const std::string& n = r.nodes[i];
    const bool camera = !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
    o << "<text x=\"8\" y=\"" << y + 20 << "\">" << (camera ? "node " : "") << esc(n) << "</text>\n";
    o << "<line x1=\"" << left << "\" x2=\"" << left + width << "\" y1=\"" << y + 30 << "\" y2=\"" << y + 30
      << "\" stroke=\"#dddddd\"/>\n";
  }
  // Time axis: about ten ticks at round seconds.
  const double secs = static_cast<double>(t_end) / 1e6;
  // A round step (1, 2 or 5 times a power of ten) that gives at most about ten ticks.
  double step = 0.001;
  for (int i = 0; secs / step > 10; ++i) step *= (i % 3 == 1) ? 2.5 : 2;
  const int axis = top + lane * static_cast<int>(r.nodes.size()) + 10;
  for (double s = 0; s <= secs; s += step) {
    o << "<line x1=\"" << x(static_cast<long long>(s * 1e6)) << "\" x2=\"" << x(static_cast<long long>(s * 1e6))
      << "\" y1=\"" << top - 6 << "\" y2=\"" << axis << "\" stroke=\"#eeeeee\"/>\n";
    o << "<text x=\"" << x(static_cast<long long>(s * 1e6)) << "\" y=\"" << axis + 14
      << "\" text-anchor=\"middle\">" << s << " s</text>\n";
  }
  for (const auto& t : r.tx) {
    auto it = row.find(t.node);
    if (it == row.end()) continue;
    const int y = top + lane * it->second + 8;
    const double w = std::max(0.6, x(t.end_us) - x(t.start_us));
    o << "<rect x=\"" << x(t.start_us) << "\" y=\"" << y << "\" width=\"" << w << "\" height=\"18\" fill=\""
      << colour(t.kind) << "\"/>\n";
    if (t.collided) {
      // Hollow where the sender's echo did not show the collision.
      o << "<path d=\"M" << x(t.start_us) - 4 << ' ' << y - 7 << " l8 0 l-4 6 z\" "
        << (t.unseen ? "fill=\"white\" stroke=\"#d62728\"" : "fill=\"#d62728\"") << "/>\n";
    }
  }
  for (const auto& tr : transfers(r)) {
    auto it = row.find(tr.node);
    if (it == row.end()) continue;
    const int y = top + lane * it->second + 34;
    o << "<line x1=\"" << x(tr.start_us) << "\" x2=\"" << x(tr.end_us) << "\" y1=\"" << y << "\" y2=\"" << y
      << "\" stroke=\"black\" stroke-width=\"2\"/>\n";
    o << "<line x1=\"" << x(tr.start_us) << "\" x2=\"" << x(tr.start_us) << "\" y1=\"" << y - 5 << "\" y2=\"" << y + 5
      << "\" stroke=\"black\" stroke-width=\"2\"/>\n";
    o << "<line x1=\"" << x(tr.end_us) << "\" x2=\"" << x(tr.end_us) << "\" y1=\"" << y - 5 << "\" y2=\"" << y + 5
      << "\" stroke=\"black\" stroke-width=\"2\"/>\n";
    o << "<text x=\"" << x(tr.end_us) + 4 << "\" y=\"" << y + 4 << "\" font-size=\"10\">"
      << static_cast<double>(tr.end_us - tr.start_us) / 1e6 << " s" << (tr.ended ? "" : " (no end)") << "</text>\n";
  }
  // Legend.
  const std::pair<Kind, const char*> legend[] = {{Kind::file_send, "file chunk"}, {Kind::file_ack, "acknowledgement"},
                                                 {Kind::hello, "hello"}, {Kind::broadcast, "broadcast"},
                                                 {Kind::config, "configuration"}, {Kind::other, "other"},
                                                 {Kind::garbled, "collided (red mark above; hollow: its sender did not see it)"}};
  int lx = left;
  const int ly = axis + 34;
  for (const auto& [k, label] : legend) {
    o << "<rect x=\"" << lx << "\" y=\"" << ly << "\" width=\"12\" height=\"12\" fill=\"" << colour(k) << "\"/>\n";
    o << "<text x=\"" << lx + 16 << "\" y=\"" << ly + 11 << "\">" << label << "</text>\n";
    lx += 40 + 7 * static_cast<int>(std::string(label).size());
  }
  o << "<line x1=\"" << lx << "\" x2=\"" << lx + 24 << "\" y1=\"" << ly + 6 << "\" y2=\"" << ly + 6
    << "\" stroke=\"black\" stroke-width=\"2\"/><text x=\"" << lx + 28 << "\" y=\"" << ly + 11
    << "\">transfer, first chunk to acknowledged last</text>\n";
  o << "</svg>\n";
}

}  // namespace busview
