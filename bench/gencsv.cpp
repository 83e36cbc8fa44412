// Deterministic generator of realistic CSV tables for benchmarks and large
// file checks: ids, timestamps, decimals, categories, free text with quoted
// commas and doubled quotes, and empty fields.
//
//   gencsv <bytes> <seed> [crlf] > out.csv
//
// The same size and seed always give the same bytes.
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

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: gencsv <bytes> <seed> [crlf]\n");
        return 2;
    }
    uint64_t target = std::strtoull(argv[1], nullptr, 10);
    state = std::strtoull(argv[2], nullptr, 10);
    const char* eol = (argc > 3 && std::strcmp(argv[3], "crlf") == 0) ? "\r\n" : "\n";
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
        if (out.size() >= (1 << 20)) {
            fwrite(out.data(), 1, out.size(), stdout);
            written += out.size();
            out.clear();
        }
    }
    // Whole rows only: the output ends with the row that reached the size.
    fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
