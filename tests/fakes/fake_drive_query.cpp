// The part of Drive's query language and partial-response `fields` syntax that the client sends.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string_view>

#include "fake_drive_server.h"

namespace vel::fakes::drive_query {
namespace {

// Turns a Drive search query into tokens and evaluates them against one file at a time, and trims
// JSON replies to the members a `fields` string names. Query::compile tokenizes once and
// recognises a plain folder listing; Query::matches answers that shape directly, or runs a fresh
// Parser over the stored tokens for each file. Selection strings become a tree of FieldNode, by
// which pick copies and prune erases. The time functions at the end convert between RFC 3339 text
// and epoch milliseconds, and the parser uses the first of them for modifiedTime.
struct Tok {
  enum Kind { Str, Word, Op, LParen, RParen, End } kind;
  std::string text;
  std::string low;  // lower-cased once: keywords and values are compared on every file
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Appends to `out` and stops at the first bad character, so the tokens are usable only when this
// returns true. `error` may be null.
bool tokenize(const std::string& q, std::vector<Tok>& out, std::string* error) {
  size_t i = 0;
  while (i < q.size()) {
    char c = q[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '\'') {
      std::string s;
      ++i;
      bool closed = false;
      while (i < q.size()) {
        // A backslash keeps the next character as it is, so 'it\'s' becomes it's and the inner
        // quote does not close the string. A backslash that ends the query is taken literally, and
        // the string then counts as unterminated.
        if (q[i] == '\\' && i + 1 < q.size()) {
          s += q[i + 1];
          i += 2;
        } else if (q[i] == '\'') {
          closed = true;
          ++i;
          break;
        } else {
          s += q[i++];
        }
      }
      if (!closed) {
        if (error) *error = "unterminated string";
        return false;
      }
      out.push_back({Tok::Str, s, {}});
    } else if (c == '(') {
      out.push_back({Tok::LParen, "(", {}});
      ++i;
    } else if (c == ')') {
      out.push_back({Tok::RParen, ")", {}});
      ++i;
    } else if (c == '=' || c == '!' || c == '<' || c == '>') {
      std::string op(1, c);
      if (i + 1 < q.size() && q[i + 1] == '=') op += '=', ++i;
      ++i;
      if (op == "!") {
        if (error) *error = "bad operator";
        return false;
      }
      out.push_back({Tok::Op, op, {}});
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':') {
      // Unquoted times such as 2024-01-02T03:04:05Z come out as one word, because digits, '-', ':'
      // and '.' all belong to the set. A '+' does not, so an offset like +07:00 has to be quoted.
      std::string w;
      while (i < q.size() && (std::isalnum(static_cast<unsigned char>(q[i])) || q[i] == '_' || q[i] == '-' ||
                              q[i] == '.' || q[i] == ':'))
        w += q[i++];
      out.push_back({Tok::Word, w, {}});
    } else {
      if (error) *error = std::string("unexpected character ") + c;
      return false;
    }
  }
  // The parser peeks without a bounds check and relies on this token: it steps forward only after
  // matching some other kind, so it never moves past the end.
  out.push_back({Tok::End, "", {}});
  for (auto& t : out) t.low = lower(t.text);
  return true;
}

// Whether `have` holds `needle_low` (already lower-cased), ignoring ASCII case, without a copy.
bool contains_nocase(std::string_view have, std::string_view needle_low) {
  // Without this, an empty needle in an empty text would count as absent, since std::search then
  // returns the end iterator.
  if (needle_low.empty()) return true;
  auto it = std::search(have.begin(), have.end(), needle_low.begin(), needle_low.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  });
  return it != have.end();
}

// Recursive descent that evaluates while it parses: `v` holds the result for this one file, and
// means something only when the method returned true. The members are references, so tokens, file
// and root id must outlive the parser.
struct Parser {
  const std::vector<Tok>& t;
  const DriveFile& f;
  const std::string& root;
  size_t p = 0;
  std::string err;

  const Tok& peek() const { return t[p]; }
  bool word(const char* w) const { return t[p].kind == Tok::Word && t[p].low == w; }

  bool expr(bool& v) {
    if (!term(v)) return false;
    while (word("or")) {
      ++p;
      bool r;
      // The right side is parsed even when `v` is already true, because its tokens must be
      // consumed before the loop can look for the next "or".
      if (!term(r)) return false;
      v = v || r;
    }
    return true;
  }
  // Sits below expr, so "and" binds tighter than "or": a or b and c is read as a or (b and c).
  bool term(bool& v) {
    if (!factor(v)) return false;
    while (word("and")) {
      ++p;
      bool r;
      if (!factor(r)) return false;
      v = v && r;
    }
    return true;
  }
  bool factor(bool& v) {
    if (word("not")) {
      ++p;
      // Recursing into factor, not expr, limits "not" to the next operand: not a and b means (not
      // a) and b.
      if (!factor(v)) return false;
      v = !v;
      return true;
    }
    if (peek().kind == Tok::LParen) {
      ++p;
      if (!expr(v)) return false;
      if (peek().kind != Tok::RParen) return bad("missing )");
      ++p;
      return true;
    }
    return comparison(v);
  }
  bool bad(std::string m) {
    err = std::move(m);
    return false;
  }
  bool comparison(bool& v) {
    if (peek().kind == Tok::Str) {  // 'x' in parents
      const std::string& lit = peek().text;
      ++p;
      if (!word("in")) return bad("expected in");
      ++p;
      if (!word("parents")) return bad("expected parents");
      ++p;
      // The alias "root" is replaced by the real root id, as it is the ids in `parents` that are
      // compared.
      const std::string& parent = lit == "root" ? root : lit;
      v = std::find(f.parents.begin(), f.parents.end(), parent) != f.parents.end();
      return true;
    }
    if (peek().kind != Tok::Word) return bad("expected a field");
    const std::string& field = peek().text;
    ++p;
    std::string_view op;
    if (peek().kind == Tok::Op) {
      op = peek().text;
    } else if (word("contains")) {
      op = "contains";
    } else {
      return bad("expected an operator");
    }
    ++p;
    const Tok& val = peek();
    if (val.kind != Tok::Str && val.kind != Tok::Word) return bad("expected a value");
    ++p;
    // Equality and ordering use the text as written, so case counts and order is by character
    // value; only "contains" uses the lower-cased form.
    auto cmp_text = [&](std::string_view have) {
      if (op == "=") return have == val.text;
      if (op == "!=") return have != val.text;
      if (op == "contains") return contains_nocase(have, val.low);
      if (op == "<") return have < val.text;
      if (op == ">") return have > val.text;
      if (op == "<=") return have <= val.text;
      return have >= val.text;
    };
    auto cmp_bool = [&](bool have) {
      // Case is ignored here, and a value other than "true" counts as false.
      bool want = val.low == "true";
      if (op == "=") return have == want;
      if (op == "!=") return have != want;
      // The lambda's return value is the comparison result, so an error can only be reported
      // through `err`, which the end of comparison turns into a failure.
      err = "bad operator for a boolean";
      return false;
    };
    if (field == "name") {
      v = cmp_text(f.name);
    } else if (field == "mimeType") {
      v = cmp_text(f.mimeType);
    } else if (field == "fullText") {
      v = cmp_text(f.name + " " + f.export_text);
    } else if (field == "trashed") {
      v = cmp_bool(f.trashed);
    } else if (field == "starred") {
      v = cmp_bool(f.starred);
    } else if (field == "sharedWithMe") {
      v = cmp_bool(f.shared_with_me);
    } else if (field == "modifiedTime") {
      auto ms = parse_rfc3339_ms(val.text);
      if (!ms) return bad("bad time");
      int64_t have = f.modified_ms;
      if (op == "=") v = have == *ms;
      else if (op == "!=") v = have != *ms;
      else if (op == "<") v = have < *ms;
      else if (op == ">") v = have > *ms;
      else if (op == "<=") v = have <= *ms;
      else if (op == ">=") v = have >= *ms;
      else return bad("bad operator for a time");
    } else {
      return bad("unknown field " + field);
    }
    return err.empty();
  }
};

// For "files(id,name),nextPageToken" the root has two kids: files, with kids id and name, and
// nextPageToken, with none and so kept whole.
struct FieldNode {
  std::map<std::string, FieldNode> kids;  // empty: the whole value
};

// Reads one comma-separated level from `i` and leaves `i` on the character that ended it. A ')' is
// not consumed, so the caller that opened the group can check for it.
bool parse_fields(const std::string& s, size_t& i, FieldNode& node) {
  while (i < s.size()) {
    std::string name;
    while (i < s.size() && s[i] != ',' && s[i] != '(' && s[i] != ')' && s[i] != '/') name += s[i++];
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    // A repeated name reuses its node, so "a/b,a/c" selects both b and c inside a.
    FieldNode& child = node.kids[name];
    if (i < s.size() && s[i] == '/') {
      ++i;
      // "a/b" selects b inside a; parse the rest of this path as one item.
      size_t j = i;
      std::string rest;
      // Only a comma or ')' outside nested parentheses ends the path: in "a/b(c,d),e" the rest is
      // "b(c,d)", and e stays for this level.
      int depth = 0;
      while (j < s.size() && !(depth == 0 && (s[j] == ',' || s[j] == ')'))) {
        if (s[j] == '(') ++depth;
        if (s[j] == ')') --depth;
        rest += s[j++];
      }
      size_t k = 0;
      if (!parse_fields(rest, k, child)) return false;
      i = j;
    } else if (i < s.size() && s[i] == '(') {
      ++i;
      if (!parse_fields(s, i, child)) return false;
      if (i >= s.size() || s[i] != ')') return false;
      ++i;
    }
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  return true;
}

// An array passes the same node to each element, so "files(id)" applies to every file in the list.
// Scalars come back whole even if the node has kids, and selected names that the object lacks are
// skipped.
nlohmann::json pick(const nlohmann::json& v, const FieldNode& n) {
  if (n.kids.empty() || n.kids.count("*")) return v;
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(pick(e, n));
    return out;
  }
  if (!v.is_object()) return v;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, child] : n.kids) {
    auto it = v.find(k);
    if (it != v.end()) out[k] = pick(*it, child);
  }
  return out;
}

// What pick keeps, kept in place: the members left out are erased and nothing is copied.
void prune(nlohmann::json& v, const FieldNode& n) {
  if (n.kids.empty() || n.kids.count("*")) return;
  if (v.is_array()) {
    for (auto& e : v) prune(e, n);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      auto k = n.kids.find(it.key());
      if (k == n.kids.end()) {
        // erase invalidates the current iterator and returns the next one, which is why the loop
        // header does not advance.
        it = v.erase(it);
      } else {
        prune(*it, k->second);
        ++it;
      }
    }
  }
}

// Nothing returned means "keep everything". An empty string, "*" and a string that fails to parse
// all end up there.
std::optional<FieldNode> parse_selection(const std::string& fields) {
  if (fields.empty() || fields == "*") return std::nullopt;
  FieldNode root;
  size_t i = 0;
  if (!parse_fields(fields, i, root)) return std::nullopt;
  return root;
}

}  // namespace

struct Query::Tokens {
  std::vector<Tok> toks;
  // "'<id>' in parents", alone or with "and trashed = <bool>": a folder's listing, which a walk asks
  // once per folder and which scans every file; answered without running the parser per file.
  std::optional<std::string> parent;
  std::optional<bool> trashed;
};

namespace {

// The parent (and trashed flag) of a folder listing's query, when that is all it asks.
void read_folder_listing(const std::vector<Tok>& k, std::optional<std::string>& parent, std::optional<bool>& trashed) {
  // Indexes without a check, so the size tests have to come first. The short form has 4 tokens
  // counting End, and "'x' in parents and trashed = false" has 8.
  auto word = [&](size_t i, const char* w) { return k[i].kind == Tok::Word && k[i].low == w; };
  if (k.size() < 4 || k[0].kind != Tok::Str || !word(1, "in") || !word(2, "parents")) return;
  if (k.size() == 4 && k[3].kind == Tok::End) {
    parent = k[0].text;
  } else if (k.size() == 8 && word(3, "and") && k[4].kind == Tok::Word && k[4].text == "trashed" &&
             k[5].kind == Tok::Op && k[5].text == "=" && (word(6, "true") || word(6, "false")) &&
             k[7].kind == Tok::End) {
    parent = k[0].text;
    // The condition above admits only true or false, so not being "true" means false. In the short
    // form `trashed` stays unset and matches ignores the flag.
    trashed = word(6, "true");
  }
}

}  // namespace

// Only tokenizer errors surface here; a grammar error such as an unknown field shows up when
// matches runs the parser. An empty query gets no tokens at all, not even End, which matches takes
// as "every file".
std::optional<Query> Query::compile(const std::string& q, std::string* error) {
  auto t = std::make_shared<Tokens>();
  if (!q.empty() && !tokenize(q, t->toks, error)) return std::nullopt;
  read_folder_listing(t->toks, t->parent, t->trashed);
  Query out;
  out.toks_ = std::move(t);
  return out;
}

// False means either that the file does not match or that the query is bad. Only the second writes
// `error`, so a caller that must tell them apart should pass one and start with it empty.
bool Query::matches(const DriveFile& f, const std::string& root_id, std::string* error) const {
  if (toks_->toks.empty()) return true;
  if (const auto& parent = toks_->parent) {
    const std::string& id = *parent == "root" ? root_id : *parent;
    return std::find(f.parents.begin(), f.parents.end(), id) != f.parents.end() &&
           (!toks_->trashed || f.trashed == *toks_->trashed);
  }
  Parser ps{toks_->toks, f, root_id, 0, {}};
  bool v = false;
  // expr stops at the first token it cannot use, so name = 'a' name = 'b' parses its first half
  // and leaves a word behind. `err` is still empty in that case, which selects the trailing-text
  // message.
  if (!ps.expr(v) || ps.peek().kind != Tok::End) {
    if (error) *error = ps.err.empty() ? "trailing text in query" : ps.err;
    return false;
  }
  return v;
}

// Compiles the query on each call; to test many files, compile once and call Query::matches.
bool matches(const std::string& q, const DriveFile& f, const std::string& root_id, std::string* error) {
  auto query = Query::compile(q, error);
  return query && query->matches(f, root_id, error);
}

nlohmann::json select_fields(const nlohmann::json& v, const std::string& fields) {
  auto root = parse_selection(fields);
  return root ? pick(v, *root) : v;
}

// `v` is changed in place and then moved into the result, so the caller's value must not be relied
// on afterwards.
nlohmann::json select_fields(nlohmann::json&& v, const std::string& fields) {
  auto root = parse_selection(fields);
  if (root) prune(v, *root);
  return std::move(v);
}

// Nothing returned means build all members, while an empty set means the list itself is not
// selected. For "files(id,owners(x))" and "files" it gives id and owners: only the first level,
// with deeper trimming left to select_fields.
std::optional<std::set<std::string>> selected_members(const std::string& fields, const std::string& list) {
  auto root = parse_selection(fields);
  if (!root || root->kids.empty() || root->kids.count("*")) return std::nullopt;
  auto it = root->kids.find(list);
  if (it == root->kids.end()) return std::set<std::string>{};
  const FieldNode& items = it->second;
  if (items.kids.empty() || items.kids.count("*")) return std::nullopt;
  std::set<std::string> out;
  for (const auto& [k, child] : items.kids) out.insert(k);
  return out;
}

std::optional<int64_t> parse_rfc3339_ms(const std::string& s) {
  int Y, M, D, h, m, sec;
  int n = 0;
  // %n stores how many characters were read but does not add to sscanf's count, so success is 6
  // and parsing resumes at `n`.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6) return std::nullopt;
  size_t i = static_cast<size_t>(n);
  int64_t ms = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    int64_t frac = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Digits past the third are read but dropped, and short fractions are padded: .1239 gives
      // 123 ms and .5 gives 500 ms.
      if (digits < 3) frac = frac * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    while (digits < 3) frac *= 10, ++digits;
    ms = frac;
  }
  int64_t offset_s = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // The offset is later subtracted to reach UTC: 10:00:00+07:00 has 25200 seconds taken off and
    // becomes 03:00:00Z.
    offset_s = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    // Skips the sign and hh:mm, six characters; the length check below then rejects anything left
    // over.
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, whereas mktime would shift the result by the machine's time
  // zone.
  int64_t t = static_cast<int64_t>(timegm(&tm)) - offset_s;
  return t * 1000 + ms;
}

// Writes UTC with three fraction digits, a form parse_rfc3339_ms reads back: 1500 gives
// 1970-01-01T00:00:01.500Z.
std::string format_rfc3339_ms(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace vel::fakes::drive_query
