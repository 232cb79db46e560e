// CSV and TSV tables with a header row.
//
//   time_s,MLII (mV),V5 (mV)          header: one name per column; a unit in (...) or [...]
//   0.0000,-0.145,-0.065              one row per sample instant
//   0.0028,-0.145,-0.065
//
// The delimiter is a tab when the header row has one, else ';' when it has one and no ',', else
// ','. Lines that are blank or begin with '#' are passed over; a field may be wrapped in double
// quotes. A column named "time", "t", "seconds" or beginning with "time" (any case, the unit
// removed) is the time column: in seconds, or in the unit given (ms, us); the rate is then
// (rows - 1) / (last time - first time). Every other column is a signal, in microvolts unless its
// name gives a unit. Without a time column the caller gives the rate.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "files/signal_file.h"

namespace vesk {

namespace {

constexpr size_t kChunkBytes = 1 << 20;
constexpr size_t kMaxLineBytes = 1 << 16;

struct Column {
    std::string label;
    std::string unit;
};

struct Table {
    char delimiter = ',';
    std::vector<Column> columns;
    int32_t timeColumn = -1;
    double secondsPerTimeUnit = 1.0;
    std::vector<int32_t> signalColumns;  // signal index -> column
};

[[noreturn]] void invalid(const Path16& path, const std::string& what) {
    failSignalFile(kSignalFileInvalid, "CSV file " + displayPath(path) + ": " + what);
}

// Calls line(begin, end) for every line that is not blank or a comment, in order; stops when it
// returns false.
template <typename LineFn>
void forEachLine(const Path16& path, LineFn&& line) {
    FileHandle file = openSignalFile(path, "CSV file");
    std::unique_ptr<char[]> buffer(new char[kChunkBytes + kMaxLineBytes]);
    size_t kept = 0;
    bool ended = false;
    while (!ended) {
        const size_t got = readFully(file.get(), buffer.get() + kept, kChunkBytes);
        ended = got < kChunkBytes;
        const size_t length = kept + got;
        const char* const data = buffer.get();
        size_t at = 0;
        for (;;) {
            const void* nl = std::memchr(data + at, '\n', length - at);
            size_t end;
            if (nl != nullptr) {
                end = static_cast<size_t>(static_cast<const char*>(nl) - data);
            } else if (ended && at < length) {
                end = length;
            } else {
                break;
            }
            size_t stop = end;
            if (stop > at && data[stop - 1] == '\r') --stop;
            size_t first = at;
            while (first < stop && (data[first] == ' ' || data[first] == '\t')) ++first;
            // A row of nothing but tabs is blank too; a leading tab of a TSV row is a field.
            if (first < stop && data[first] != '#') {
                if (!line(data + at, data + stop)) return;
            }
            at = end + 1;
            if (at > length) break;
        }
        kept = at < length ? length - at : 0;
        if (kept > kMaxLineBytes) {
            invalid(path, "a line longer than " + std::to_string(kMaxLineBytes) + " bytes");
        }
        std::memmove(buffer.get(), data + (length - kept), kept);
    }
}

std::string strip(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t first = 0;
    while (first < s.size() && (s[first] == ' ' || s[first] == '\t')) ++first;
    s.erase(0, first);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

Column parseName(const std::string& field) {
    Column c;
    c.label = strip(field);
    const char close = c.label.empty() ? '\0' : c.label.back();
    const char open = close == ')' ? '(' : close == ']' ? '[' : '\0';
    if (open != '\0') {
        const size_t at = c.label.rfind(open);
        if (at != std::string::npos) {
            c.unit = strip(c.label.substr(at + 1, c.label.size() - at - 2));
            c.label = strip(c.label.substr(0, at));
        }
    }
    return c;
}

bool isTimeName(const std::string& label) {
    std::string l;
    for (char ch : label)
        l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    return l == "t" || l == "seconds" || l == "sec" || l.rfind("time", 0) == 0;
}

Table parseHeader(const Path16& path, const char* begin, const char* end) {
    const std::string header(begin, end);
    Table t;
    if (header.find('\t') != std::string::npos) {
        t.delimiter = '\t';
    } else if (header.find(';') != std::string::npos && header.find(',') == std::string::npos) {
        t.delimiter = ';';
    }
    size_t at = 0;
    for (;;) {
        const size_t next = header.find(t.delimiter, at);
        t.columns.push_back(parseName(
            header.substr(at, next == std::string::npos ? std::string::npos : next - at)));
        if (next == std::string::npos) break;
        at = next + 1;
    }
    for (size_t k = 0; k < t.columns.size(); ++k) {
        const Column& c = t.columns[k];
        if (t.timeColumn < 0 && isTimeName(c.label)) {
            t.timeColumn = static_cast<int32_t>(k);
            if (c.unit == "ms") {
                t.secondsPerTimeUnit = 1e-3;
            } else if (c.unit == "us" || c.unit == "\xC2\xB5s") {
                t.secondsPerTimeUnit = 1e-6;
            } else if (!c.unit.empty() && c.unit != "s") {
                invalid(path, "time column unit \"" + c.unit + "\" (s, ms or us)");
            }
        } else {
            t.signalColumns.push_back(static_cast<int32_t>(k));
        }
    }
    if (t.signalColumns.empty()) invalid(path, "the header row names no signal column");
    return t;
}

// The text of field `column` of a row, quotes and spaces removed.
bool field(const char* begin, const char* end, char delimiter, int32_t column, const char*& from,
           const char*& to) {
    const char* at = begin;
    for (int32_t k = 0; k < column; ++k) {
        const void* d = std::memchr(at, delimiter, static_cast<size_t>(end - at));
        if (d == nullptr) return false;
        at = static_cast<const char*>(d) + 1;
    }
    const void* d = std::memchr(at, delimiter, static_cast<size_t>(end - at));
    const char* stop = d == nullptr ? end : static_cast<const char*>(d);
    while (at < stop && (*at == ' ' || *at == '\t' || *at == '"')) ++at;
    while (stop > at && (stop[-1] == ' ' || stop[-1] == '\t' || stop[-1] == '"')) --stop;
    from = at;
    to = stop;
    return true;
}

double number(const Path16& path, const Table& t, int64_t row, int32_t column, const char* begin,
              const char* end) {
    const char* from = nullptr;
    const char* to = nullptr;
    if (!field(begin, end, t.delimiter, column, from, to)) {
        invalid(path, "row " + std::to_string(row + 1) + " has no column \"" +
                          t.columns[static_cast<size_t>(column)].label + "\"");
    }
    if (from < to && *from == '+') ++from;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(from, to, value);
    if (ec != std::errc() || ptr != to || !std::isfinite(value)) {
        invalid(path, "row " + std::to_string(row + 1) + " column \"" +
                          t.columns[static_cast<size_t>(column)].label + "\" holds \"" +
                          std::string(from, to) + "\", not a number");
    }
    return value;
}

struct Scan {
    Table table;
    int64_t rows = 0;
    double firstTime = 0.0;
    double lastTime = 0.0;
};

Scan scan(const Path16& path) {
    Scan s;
    bool header = true;
    const char* lastBegin = nullptr;
    std::string last;
    forEachLine(path, [&](const char* b, const char* e) {
        if (header) {
            s.table = parseHeader(path, b, e);
            header = false;
            return true;
        }
        if (s.table.timeColumn >= 0) {
            if (s.rows == 0) s.firstTime = number(path, s.table, 0, s.table.timeColumn, b, e);
            last.assign(b, e);
        }
        (void)lastBegin;
        ++s.rows;
        return true;
    });
    if (header) invalid(path, "no header row");
    if (s.table.timeColumn >= 0 && s.rows > 0) {
        s.lastTime = number(path, s.table, s.rows - 1, s.table.timeColumn, last.data(),
                            last.data() + last.size());
    }
    return s;
}

}  // namespace

SignalFile describeCsv(const Path16& path) {
    const Scan s = scan(path);
    double rate = 0.0;
    if (s.table.timeColumn >= 0 && s.rows >= 2) {
        const double span = (s.lastTime - s.firstTime) * s.table.secondsPerTimeUnit;
        if (!(span > 0.0)) invalid(path, "the time column does not rise");
        rate = static_cast<double>(s.rows - 1) / span;
    }
    SignalFile file;
    file.format = SignalFormat::Csv;
    for (int32_t column : s.table.signalColumns) {
        const Column& c = s.table.columns[static_cast<size_t>(column)];
        SignalInfo info;
        info.label = c.label;
        info.unit = c.unit.empty() ? "uV" : c.unit;
        info.sampleRate = rate;
        info.sampleCount = s.rows;
        info.microvoltsPerUnit = microvoltsPerUnit(info.unit);
        file.signals.push_back(info);
    }
    return file;
}

void readCsv(const Path16& path, int32_t signal, const SampleSpan& span, double* out) {
    Table table;
    bool header = true;
    int64_t row = 0;
    int32_t column = 0;
    const int64_t end = span.first + span.count;
    forEachLine(path, [&](const char* b, const char* e) {
        if (header) {
            table = parseHeader(path, b, e);
            column = table.signalColumns[static_cast<size_t>(signal)];
            header = false;
            return true;
        }
        if (row >= span.first)
            out[row - span.first] = number(path, table, row, column, b, e) * span.factor;
        ++row;
        return row < end;
    });
    if (row < end) invalid(path, "ends after " + std::to_string(row) + " rows");
}

}  // namespace vesk
