// The command-line reading shared by devserver and pelorix-demo: plain decimal numbers, and which
// arguments name options.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "devserver/CommandLine.h"

namespace pelorix::devserver {
namespace {

// Every row is read with the bounds 0 and 86400, and both ends count as inside: "0" and "86400"
// are accepted, while "86400.5" and "86401" are refused. The same text can go either way by the
// fractions flag, as "2.5" does.
TEST(CommandLine, NumbersArePlainDecimalsWithinTheirRange) {
    const struct {
        const char* text;
        bool fractions;
        std::optional<double> value;  // none: refused
    } cases[] = {
        {"5", false, 5},        {"0060", false, 60},    {"2.5", true, 2.5},     {"86400", true, 86400},
        {"0", true, 0},         {"2.5", false, {}},     {"0x10", true, {}},     {"0x1p4", true, {}},
        {"1e3", true, {}},      {"1e-9", true, {}},     {" 5", true, {}},       {"5 ", true, {}},
        {".5", true, {}},       {"5.", true, {}},       {"+5", true, {}},       {"-3", true, {}},
        {"inf", true, {}},      {"nan", true, {}},      {"", true, {}},         {"86400.5", true, {}},
        {"86401", false, {}},   {"1.2.3", true, {}},    {"5s", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // -1 lies below the range, so no accepted number can be mistaken for it. A refused row
        // expects it back: for "5s" the call must return false and leave out at -1.
        double out = -1;
        EXPECT_EQ(parseDecimal(c.text, c.fractions, 0, 86400, out), c.value.has_value());
        EXPECT_EQ(out, c.value.value_or(-1));
    }
}

// Dashes count only at the front, so "a--b" is no option, and neither is a lone "-" or the
// negative number "-3", though "-h" is.
TEST(CommandLine, AnOptionNameIsNeverAValue) {
    const struct {
        const char* argument;
        bool option;
    } cases[] = {
        {"--token", true}, {"--", true}, {"-h", true}, {"-X", true}, {"-3", false}, {"-", false},
        {"", false},       {"ws://127.0.0.1:7880", false}, {"5", false}, {"a--b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.argument + "\"");
        EXPECT_EQ(isOptionName(c.argument), c.option);
    }
}

}  // namespace
}  // namespace pelorix::devserver
