// The vendored shortest-digits routine against the standard library: the
// shortest digits of every double must be std::to_chars's.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "write/double_text.hpp"
#include "test_support.hpp"

namespace {

double from_bits(std::uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The whole text form, placed from std::to_chars's shortest digits by the
// table of forms: the independent writer every score text must equal.
std::string standard_text(double x) {
    if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char* p = buf;
    std::string sign;
    if (*p == '-') {
        sign = "-";
        ++p;
    }
    std::string digits;
    for (; p < r.ptr && *p != 'e'; ++p) {
        if (*p != '.') digits.push_back(*p);
    }
    const int e = std::atoi(std::string(p + 1, static_cast<const char*>(r.ptr)).c_str());
    const int n = static_cast<int>(digits.size());
    std::string body;
    if (e < -5 || e >= 16) {
        body = digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + (e < 0 ? "e-" : "e+") +
               std::to_string(e < 0 ? -e : e);
    } else if (e < 0) {
        body = "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + digits;
    } else if (n > e + 1) {
        body = digits.substr(0, static_cast<std::size_t>(e + 1)) + "." +
               digits.substr(static_cast<std::size_t>(e + 1));
    } else {
        body = digits + std::string(static_cast<std::size_t>(e + 1 - n), '0') + ".0";
    }
    return sign + body;
}

// Doubles of every form: random bits (every exponent, subnormals), values
// of 1 to 17 digits at every decimal exponent, integers, and the neighbours
// of powers of ten, where the forms change.
struct DoubleSource {
    std::mt19937_64 random{12345};
    std::uint64_t count = 0;

    double next() {
        ++count;
        switch (count % 6) {
            case 0: return from_bits(random());
            case 1: return std::normal_distribution<double>(0.0, 1.0)(random);
            case 2: {
                const int digits = 1 + static_cast<int>(random() % 17);
                std::string text = std::to_string(1 + random() % 9);
                for (int i = 1; i < digits; ++i) text.push_back(static_cast<char>('0' + random() % 10));
                text += "e" + std::to_string(static_cast<int>(random() % 640) - 330);
                double x = 0.0;
                std::from_chars(text.data(), text.data() + text.size(), x);
                return random() % 2 ? -x : x;
            }
            case 3: return static_cast<double>(random() >> (random() % 64));
            case 4: {
                const double power = std::pow(10.0, static_cast<int>(random() % 40) - 20);
                const int steps = static_cast<int>(random() % 5) - 2;
                double x = power;
                for (int i = 0; i < steps; ++i) x = std::nextafter(x, 1e300);
                for (int i = 0; i > steps; --i) x = std::nextafter(x, 0.0);
                return x;
            }
            default:
                return std::ldexp(std::normal_distribution<double>(0.0, 1.0)(random),
                                  static_cast<int>(random() % 200) - 100);
        }
    }
};

using velmora::json::TextKernel;
constexpr TextKernel kAllTextKernels[] = {TextKernel::portable, TextKernel::ssse3};

// Each kernel this processor runs writes the standard text of x; false
// (after recording it) when one does not.
bool every_kernel_writes(double x, const std::string& expected) {
    for (const TextKernel kernel : kAllTextKernels) {
        if (!velmora::json::text_kernel_supported(kernel)) continue;
        char buf[velmora::json::max_double_text];
        const std::string ours(buf, velmora::json::write_double_text_with(kernel, buf, x));
        if (ours != expected) {
            velmora_test::record_failure(__FILE__, __LINE__,
                                         std::string(velmora::json::text_kernel_name(kernel)) +
                                             " kernel: " + ours + " vs " + expected);
            return false;
        }
    }
    return true;
}

}  // namespace

TEST_CASE(double_text_is_byte_identical_to_the_standard_placement) {
    if (!velmora::json::text_kernel_supported(TextKernel::ssse3)) {
        std::printf("note: the SSSE3 text kernel does not run on this processor; not tested here\n");
    }
    DoubleSource source;
    int mismatches = 0;
    for (int i = 0; i < 3000000 && mismatches < 5; ++i) {
        const double x = source.next();
        if (!std::isfinite(x)) continue;
        if (!every_kernel_writes(x, standard_text(x))) ++mismatches;
    }
    // Every value of a few exponent ranges where forms meet, exhaustively
    // by last bits.
    for (const double centre : {1e16, 1e-5, 1e15, 1e-6, 5e-324, 2.2250738585072014e-308,
                                1.7976931348623157e308, 1.0, 0.1}) {
        double x = centre;
        for (int i = 0; i < 20000; ++i) x = std::nextafter(x, 0.0);
        for (int i = 0; i < 40000 && mismatches < 5; ++i, x = std::nextafter(x, 1e308)) {
            if (!std::isfinite(x)) break;
            for (const double v : {x, -x}) {
                if (!every_kernel_writes(v, standard_text(v))) ++mismatches;
            }
        }
    }
}

TEST_CASE(double_text_placement_table) {
    const struct {
        double x;
        const char* text;
    } cases[] = {
        {2.0, "2.0"},        {1e16, "1e+16"},          {1e-7, "1e-7"},
        {0.00001, "0.00001"}, {0.25, "0.25"},          {-0.0, "-0.0"},
        {0.0, "0.0"},        {1.5e-7, "1.5e-7"},       {123.456, "123.456"},
        {1e15, "1000000000000000.0"}, {1.25e20, "1.25e+20"}, {-1.5, "-1.5"},
        {5e-324, "5e-324"},  {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.000001, "1e-6"},  {150.0, "150.0"},
        // Seventeen digits in every form, where the first digit is held apart.
        {0.12345678901234568, "0.12345678901234568"},
        {-1.2345678901234568e-5, "-0.000012345678901234568"},
        {1234567890123456.8, "1234567890123456.8"},
        {1.2345678901234568e-7, "1.2345678901234568e-7"},
        {1234567890000000.0, "1234567890000000.0"},
    };
    for (const auto& c : cases) {
        CHECK_EQ(standard_text(c.x), std::string(c.text));
        CHECK(every_kernel_writes(c.x, c.text));
    }
}
