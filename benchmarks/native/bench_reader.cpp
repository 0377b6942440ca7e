// Microbenchmark of reading sync documents, linked to the engine core: for
// documents of 0.5 to 5 MB shaped as a service sends them (nested
// lower-triangular factor in shortest round-trip digits with 0.0 above the
// diagonal, arms with long prompts), the time of update_from_sync, of
// BanditEngineCore::create and of parse_bandit_sync alone, against its floor:
// one fast_float pass over exactly the same number texts, extracted
// beforehand. Contenders take turns within each repetition; the figures are
// medians, the ratios medians of per-repetition ratios.
//
//   bench_reader [--quick] [--once NAME]
//
// --once runs one contender (fast_float, update, create or parse) twice per
// size, for instruction counts under callgrind, e.g.
//   valgrind --tool=callgrind --collect-atstart=no
//       --toggle-collect='*run_update*' bench_reader --once update
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bandit_engine_core.hpp"
#include "read/bandit_sync.hpp"
#include "fast_float/fast_float.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- documents

// A double as Python's repr writes it: shortest round-trip digits, plain
// with at least one fractional digit for decimal exponents -4..15,
// scientific with a two-digit signed exponent otherwise.
void append_repr(std::string& out, double x) {
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = sci.find('e');
    const bool negative = sci[0] == '-';
    std::string digits;
    for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    if (negative) out.push_back('-');
    if (exponent < -4 || exponent >= 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        char tail[16];
        std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += tail;
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, whole);
            out.push_back('.');
            out.append(digits, whole);
        }
    }
}

// The document of benchmarks/documents.py with `k` models, `k` prompts and
// `k` arms, so a width of 4k, written as json.dumps writes it.
std::string make_document(int k) {
    std::mt19937_64 random(2024 + static_cast<unsigned>(k));
    std::normal_distribution<double> theta_value(0.0, 0.5), off_diagonal(0.0, 0.02);
    std::uniform_real_distribution<double> diagonal(0.05, 0.5), latency(200.0, 2500.0);
    const int d = 4 * k;
    static const char* const providers[] = {"alpha", "beta", "gamma"};
    std::string text = "{\"bandit_id\": 4242, \"name\": \"router-" + std::to_string(k) +
                       "\", \"theta\": [";
    for (int i = 0; i < d; ++i) {
        if (i > 0) text += ", ";
        append_repr(text, theta_value(random));
    }
    text += "], \"cholesky\": [";
    for (int i = 0; i < d; ++i) {
        text += i > 0 ? ", [" : "[";
        for (int j = 0; j < d; ++j) {
            if (j > 0) text += ", ";
            append_repr(text, j > i ? 0.0 : j == i ? diagonal(random) : off_diagonal(random));
        }
        text += "]";
    }
    text += "], \"dimensions\": " + std::to_string(d) +
            ", \"optimization_mode\": \"base\", \"avg_latency_last_n\": 1250.5, \"arms\": [";
    for (int a = 0; a < k; ++a) {
        if (a > 0) text += ", ";
        char model[16];
        std::snprintf(model, sizeof model, "model-%02d", a);
        text += "{\"arm_id\": " + std::to_string(101 + 3 * a) + ", \"model_name\": \"" + model +
                "\", \"model_provider\": \"" + providers[a % 3] +
                "\", \"system_prompt\": \"You are assistant number " + std::to_string(a) +
                ". Answer the user's question accurately, cite your sources and keep the "
                "answer under " +
                std::to_string(100 + 10 * a) + " words.\", \"is_prompt_templated\": " +
                (a % 2 == 0 ? "true" : "false") + ", \"is_active\": " +
                (a % 10 == 3 ? "false" : "true") + ", \"avg_latency_last_n\": ";
        append_repr(text, latency(random));
        text += "}";
    }
    text += "]}";
    return text;
}

struct NumberText {
    const char* at;
    std::size_t size;
};

// Every number of the document, outside its strings.
std::vector<NumberText> number_texts(const std::string& text) {
    std::vector<NumberText> numbers;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            for (++i; text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t start = i;
            while (i < text.size() && std::strchr("0123456789+-.eE", text[i]) != nullptr) ++i;
            numbers.push_back({text.data() + start, i - start});
        } else {
            ++i;
        }
    }
    return numbers;
}

// ---------------------------------------------------------------- contenders

std::vector<double> converted;

[[gnu::noinline]] void run_fast_float(const std::vector<NumberText>& numbers) {
    double* out = converted.data();
    for (const NumberText& n : numbers) fast_float::from_chars(n.at, n.at + n.size, *out++);
}

[[gnu::noinline]] void run_update(velmora::BanditEngineCore& core, const std::string& text) {
    if (!core.update_from_sync(text)) std::abort();
}

[[gnu::noinline]] void run_create(const std::string& text) {
    auto core = velmora::BanditEngineCore::create(text, 1);
    if (!core) std::abort();
}

[[gnu::noinline]] void run_parse(const std::string& text) {
    auto doc = velmora::parse_bandit_sync(text);
    if (!doc) std::abort();
}

// Nanoseconds per call over a loop of `calls` calls.
template <class F>
double time_per_call(int calls, F&& f) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start);
    return elapsed.count() / calls;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::optional<std::string> once;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--once" && i + 1 < argc) {
            once = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--once fast_float|update|create|parse]\n",
                         argv[0]);
            return 2;
        }
    }
    // Widths 200, 284, 400 and 632: about 0.5, 1, 2 and 5 MB.
    const std::vector<int> ks = quick ? std::vector<int>{50, 158} : std::vector<int>{50, 71, 100, 158};
    const int repetitions = quick ? 5 : 21;

    if (!once) {
        std::printf("update_from_sync against one fast_float pass over the same number texts\n");
        std::printf("%8s %9s %10s | %9s %9s %9s %9s | %7s %7s %7s\n", "MB", "numbers",
                    "fast_float", "update", "create", "parse", "MB/s", "update/", "create/",
                    "parse/");
        std::printf("%8s %9s %10s | %9s %9s %9s %9s | %7s %7s %7s\n", "", "", "ms", "ms", "ms",
                    "ms", "update", "ff", "ff", "ff");
    }
    for (const int k : ks) {
        const std::string text = make_document(k);
        const std::vector<NumberText> numbers = number_texts(text);
        converted.assign(numbers.size(), 0.0);
        auto created = velmora::BanditEngineCore::create(text, 1);
        if (!created) {
            std::fprintf(stderr, "document refused: %s\n", created.error().message.c_str());
            return 1;
        }
        velmora::BanditEngineCore core = std::move(created).value();

        if (once) {
            for (int warm = 0; warm < 2; ++warm) {
                if (*once == "fast_float") run_fast_float(numbers);
                else if (*once == "update") run_update(core, text);
                else if (*once == "create") run_create(text);
                else if (*once == "parse") run_parse(text);
                else return 2;
            }
            continue;
        }

        // Loops of at least ~20 ms each.
        const double estimate = time_per_call(3, [&] { run_update(core, text); });
        const int calls = std::max(1, static_cast<int>(20e6 / estimate));
        std::vector<double> ff, update, create, parse, r_update, r_create, r_parse;
        for (int rep = 0; rep < repetitions; ++rep) {
            const double f = time_per_call(calls, [&] { run_fast_float(numbers); });
            const double u = time_per_call(calls, [&] { run_update(core, text); });
            const double c = time_per_call(calls, [&] { run_create(text); });
            const double p = time_per_call(calls, [&] { run_parse(text); });
            ff.push_back(f);
            update.push_back(u);
            create.push_back(c);
            parse.push_back(p);
            r_update.push_back(u / f);
            r_create.push_back(c / f);
            r_parse.push_back(p / f);
        }
        const double mb = static_cast<double>(text.size()) / 1e6;
        std::printf("%8.2f %9zu %10.3f | %9.3f %9.3f %9.3f %9.0f | %7.2f %7.2f %7.2f\n", mb,
                    numbers.size(), median(ff) / 1e6, median(update) / 1e6, median(create) / 1e6,
                    median(parse) / 1e6, mb / (median(update) / 1e9), median(r_update),
                    median(r_create), median(r_parse));
    }
    if (!once) std::printf("goal: update/ff at most 1.5 from 0.5 to 5 MB\n");
    return 0;
}
