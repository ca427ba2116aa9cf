#include "db_conn_string.h"

#include <cctype>
#include <vector>

namespace fmhost_db {

namespace {

struct Span {
  size_t begin;  // first character of the value as written
  size_t end;    // one past its last character
  std::string value;
};

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)); }

// The values of every "password = value" in a keyword/value string.
std::vector<Span> KeywordPasswords(const std::string& t) {
  std::vector<Span> out;
  const std::string key = "password";
  size_t pos = 0;
  while ((pos = t.find(key, pos)) != std::string::npos) {
    const bool startOk = pos == 0 || IsBlank(t[pos - 1]) || t[pos - 1] == '/' ||
                         t[pos - 1] == '?' || t[pos - 1] == '&' ||
                         t[pos - 1] == ';';
    size_t i = pos + key.size();
    while (i < t.size() && IsBlank(t[i])) ++i;
    if (!startOk || i >= t.size() || t[i] != '=') {
      pos += key.size();
      continue;
    }
    ++i;
    while (i < t.size() && IsBlank(t[i])) ++i;
    Span s{i, i, std::string()};
    if (i < t.size() && t[i] == '\'') {
      size_t j = i + 1;
      while (j < t.size() && t[j] != '\'') {
        if (t[j] == '\\' && j + 1 < t.size()) ++j;
        s.value.push_back(t[j]);
        ++j;
      }
      s.end = j < t.size() ? j + 1 : t.size();
    } else {
      size_t j = i;
      while (j < t.size() && !IsBlank(t[j]) && t[j] != '&' && t[j] != ';') ++j;
      s.value = t.substr(i, j - i);
      s.end = j;
    }
    out.push_back(s);
    pos = s.end;
  }
  return out;
}

// "scheme://user:secret@host": the secret.
std::vector<Span> UriPasswords(const std::string& t) {
  std::vector<Span> out;
  size_t pos = 0;
  while ((pos = t.find("://", pos)) != std::string::npos) {
    const size_t start = pos + 3;
    const size_t at = t.find('@', start);
    size_t stop = t.find_first_of("/ \t?", start);
    if (stop == std::string::npos) stop = t.size();
    if (at != std::string::npos && at < stop) {
      const size_t colon = t.find(':', start);
      if (colon != std::string::npos && colon < at)
        out.push_back(Span{colon + 1, at, t.substr(colon + 1, at - colon - 1)});
    }
    pos = start;
  }
  return out;
}

}  // namespace

ConnString ParseConnString(const std::string& text) {
  ConnString out;
  const size_t sep = text.find("://");
  if (sep == std::string::npos) {
    out.parameters = text;
    return out;
  }
  out.backend = text.substr(0, sep);
  out.parameters = text.substr(sep + 3);
  return out;
}

std::string SqliteFile(const std::string& parameters) {
  std::string file;
  if (parameters.find('=') == std::string::npos) {
    file = parameters;
    while (!file.empty() && IsBlank(file.back())) file.pop_back();
    size_t b = 0;
    while (b < file.size() && IsBlank(file[b])) ++b;
    file.erase(0, b);
  } else {
    size_t i = 0;
    while (i < parameters.size()) {
      while (i < parameters.size() && IsBlank(parameters[i])) ++i;
      const size_t keyStart = i;
      while (i < parameters.size() && parameters[i] != '=' &&
             !IsBlank(parameters[i]))
        ++i;
      const std::string key = parameters.substr(keyStart, i - keyStart);
      while (i < parameters.size() && IsBlank(parameters[i])) ++i;
      if (i >= parameters.size() || parameters[i] != '=') {
        if (i == keyStart) ++i;  // a stray character
        continue;
      }
      ++i;
      while (i < parameters.size() && IsBlank(parameters[i])) ++i;
      std::string value;
      if (i < parameters.size() &&
          (parameters[i] == '\'' || parameters[i] == '"')) {
        const char quote = parameters[i++];
        while (i < parameters.size() && parameters[i] != quote)
          value.push_back(parameters[i++]);
        if (i < parameters.size()) ++i;
      } else {
        while (i < parameters.size() && !IsBlank(parameters[i]))
          value.push_back(parameters[i++]);
      }
      if (key == "db" || key == "dbname") file = value;
    }
  }
  if (file == ":memory:" || file.compare(0, 5, "file:") == 0) return "";
  return file;
}

std::string MaskPassword(const std::string& text) {
  std::vector<Span> spans = KeywordPasswords(text);
  for (const Span& s : UriPasswords(text)) spans.push_back(s);
  // Replace from the back so that earlier offsets stay valid.
  std::string out = text;
  std::vector<bool> done(spans.size(), false);
  for (size_t n = 0; n < spans.size(); ++n) {
    size_t best = spans.size();
    for (size_t k = 0; k < spans.size(); ++k)
      if (!done[k] &&
          (best == spans.size() || spans[k].begin > spans[best].begin))
        best = k;
    done[best] = true;
    out.replace(spans[best].begin, spans[best].end - spans[best].begin, "***");
  }
  return out;
}

std::string ScrubSecret(const std::string& text,
                        const std::string& connectString) {
  std::string out = MaskPassword(text);
  std::vector<Span> spans = KeywordPasswords(connectString);
  for (const Span& s : UriPasswords(connectString)) spans.push_back(s);
  for (const Span& s : spans) {
    if (s.value.empty()) continue;
    size_t pos = 0;
    while ((pos = out.find(s.value, pos)) != std::string::npos) {
      out.replace(pos, s.value.size(), "***");
      pos += 3;
    }
  }
  return out;
}

}  // namespace fmhost_db
