// Deterministic generator of realistic CSV tables for benchmarks and large
// file checks: ids, timestamps, decimals, categories, free text with quoted
// commas and doubled quotes, and empty fields.
//
//   gencsv <bytes> <seed> [crlf] [wide] > out.csv
//
// The default table has the ten columns of an order list. `wide` gives a
// table of 5,000 columns instead: the same ten kinds of value in turn
// (column j is of kind j % 10, named like order_id_0, created_at_0, ...,
// note_499), each column with its own running id and clock, so a row is
// about 47 KB and the table holds few, long rows. The same size, seed and
// options always give the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

uint64_t state;

uint64_t next() { // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

uint64_t below(uint64_t n) { return next() % n; }

constexpr const char* CITIES[] = {"Oslo", "Bergen", "Trondheim", "Stavanger", "Tromsø", "Drammen", "Fredrikstad",
                                  "Kristiansand", "Ålesund", "Bodø", "Hamar", "Molde"};
constexpr const char* STATUS[] = {"ok", "ok", "ok", "ok", "pending", "failed", "refunded"};
constexpr const char* WORDS[] = {"delivery", "late", "customer", "called", "again", "package", "damaged", "left",
                                 "at", "door", "signed", "by", "neighbour", "refund", "requested", "address",
                                 "changed", "the", "and", "was", "not", "home", "box", "open"};
constexpr const char* CURRENCY[] = {"NOK", "NOK", "NOK", "EUR", "SEK", "USD"};

std::string note() {
    uint64_t kind = below(10);
    if (kind < 4) return "";
    std::string s;
    int n = 2 + static_cast<int>(below(9));
    for (int i = 0; i < n; ++i) {
        if (i) s += (below(6) == 0) ? ", " : " ";
        s += WORDS[below(sizeof WORDS / sizeof *WORDS)];
    }
    if (kind == 9) s += " \"\"urgent\"\"";
    bool quote = s.find(',') != std::string::npos || s.find('"') != std::string::npos;
    return quote ? "\"" + s + "\"" : s;
}

constexpr int WIDE_COLS = 5000;
constexpr const char* KINDS[] = {"order_id", "created_at", "customer", "city", "amount",
                                 "currency", "quantity", "status",   "discount", "note"};

// Appends one field of kind `kind` (an index into KINDS); `id` and `ts` are
// that column's running id and clock, advanced here.
void wide_field(std::string& out, int kind, uint64_t& id, uint64_t& ts) {
    char buf[64];
    int n = 0;
    switch (kind) {
    case 0:
        n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(id++));
        break;
    case 1: {
        ts += below(90);
        time_t t = static_cast<time_t>(ts);
        struct tm tm;
        gmtime_r(&t, &tm);
        n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        break;
    }
    case 2:
        n = std::snprintf(buf, sizeof buf, "C%06llu", static_cast<unsigned long long>(below(60000)));
        break;
    case 3:
        out += CITIES[below(sizeof CITIES / sizeof *CITIES)];
        return;
    case 4: {
        uint64_t cents = 100 + below(250000);
        n = std::snprintf(buf, sizeof buf, "%llu.%02llu", static_cast<unsigned long long>(cents / 100),
                          static_cast<unsigned long long>(cents % 100));
        break;
    }
    case 5:
        out += CURRENCY[below(6)];
        return;
    case 6:
        n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(1 + below(12)));
        break;
    case 7:
        out += STATUS[below(7)];
        return;
    case 8:
        if (below(3) == 0) return;
        n = std::snprintf(buf, sizeof buf, "%llu.%llu", static_cast<unsigned long long>(below(30)),
                          static_cast<unsigned long long>(below(10)));
        break;
    default:
        out += note();
        return;
    }
    out.append(buf, static_cast<size_t>(n));
}

// Writes out what has been built once it holds a mebibyte, counting it.
void flush_full(std::string& out, uint64_t* written) {
    if (out.size() < (1 << 20)) return;
    fwrite(out.data(), 1, out.size(), stdout);
    *written += out.size();
    out.clear();
}

// The wide table: a header of WIDE_COLS names, then whole rows until the
// output reaches `target` bytes.
void wide_table(uint64_t target, const char* eol) {
    std::string out;
    out.reserve(1 << 20);
    for (int j = 0; j < WIDE_COLS; ++j) {
        if (j) out += ',';
        out += KINDS[j % 10];
        out += '_';
        out += std::to_string(j / 10);
    }
    out += eol;
    uint64_t ids[WIDE_COLS / 10], clocks[WIDE_COLS / 10];
    for (int k = 0; k < WIDE_COLS / 10; ++k) {
        ids[k] = 100000 + 1000000 * static_cast<uint64_t>(k);
        clocks[k] = 1767225600 + below(86400 * 365); // within 2026
    }
    uint64_t written = 0;
    while (written + out.size() < target) {
        for (int j = 0; j < WIDE_COLS; ++j) {
            if (j) out += ',';
            wide_field(out, j % 10, ids[j / 10], clocks[j / 10]);
        }
        out += eol;
        flush_full(out, &written);
    }
    fwrite(out.data(), 1, out.size(), stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: gencsv <bytes> <seed> [crlf] [wide]\n");
        return 2;
    }
    uint64_t target = std::strtoull(argv[1], nullptr, 10);
    state = std::strtoull(argv[2], nullptr, 10);
    const char* eol = "\n";
    bool wide = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "crlf") == 0) {
            eol = "\r\n";
        } else if (std::strcmp(argv[i], "wide") == 0) {
            wide = true;
        } else {
            std::fprintf(stderr, "gencsv: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (wide) {
        wide_table(target, eol);
        return 0;
    }
    std::string out;
    out.reserve(1 << 20);
    uint64_t written = 0;
    out += "order_id,created_at,customer,city,amount,currency,quantity,status,discount,note";
    out += eol;
    uint64_t ts = 1767225600; // 2026-01-01
    for (uint64_t id = 100000; written + out.size() < target; ++id) {
        ts += below(90);
        time_t t = static_cast<time_t>(ts);
        struct tm tm;
        gmtime_r(&t, &tm);
        char buf[256];
        uint64_t cents = 100 + below(250000);
        std::string discount = below(3) == 0 ? "" : std::to_string(below(30)) + "." + std::to_string(below(10));
        int n = std::snprintf(buf, sizeof buf, "%llu,%04d-%02d-%02dT%02d:%02d:%02dZ,C%06llu,%s,%llu.%02llu,%s,%llu,%s,%s,",
                              static_cast<unsigned long long>(id), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned long long>(below(60000)),
                              CITIES[below(sizeof CITIES / sizeof *CITIES)], static_cast<unsigned long long>(cents / 100),
                              static_cast<unsigned long long>(cents % 100), CURRENCY[below(6)],
                              static_cast<unsigned long long>(1 + below(12)), STATUS[below(7)], discount.c_str());
        out.append(buf, static_cast<size_t>(n));
        out += note();
        out += eol;
        flush_full(out, &written);
    }
    // Whole rows only: the output ends with the row that reached the size.
    fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
