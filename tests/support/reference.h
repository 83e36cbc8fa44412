// Reference versions of the COLT1 transpose for the seeded random tests,
// written byte by byte from the format's rules, and their input generator.
#pragma once

#include <random>
#include <string>
#include <vector>

// A reference result: the COLT1 text or CSV, or the rejection message.
struct RefResult {
    bool rejected = false;
    std::string text; // COLT1 text (or CSV), or the rejection message
};

// The split's transition table, one byte at a time: the COLT1 text of `in`,
// or the encoder's rejection message.
RefResult reference_encode(const std::string& in);

// A rows x cols table with the decoder's checks in their listed order: the
// CSV of the text `t`, or the decoder's message. Sets *too_big (and returns
// nothing) for a header of more than a million cells or rows.
RefResult reference_decode(const std::string& t, bool* too_big);

// Up to 60 bytes from a small alphabet of delimiters, quotes, CR and data,
// often with consistent line endings so that many inputs are accepted.
std::string random_csv(std::mt19937_64& rng);

// The bytes of `s` in a vector of their exact size.
inline std::vector<unsigned char> exact_copy(const std::string& s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}
