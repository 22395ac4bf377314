// The error formatter against snprintf: FormatText at every capacity from 1
// to 260 and ReportError at its own, on formats of literal bytes, %% and
// %[0][width][l]{u,X} with 32-bit arguments.
//
// The input: two bytes that choose the capacity, then the format's text. Any
// byte but 0 and '%' stands for itself; '%' and the byte after it make one
// conversion. Of that byte, two low bits 0 give %%; otherwise bit 2 sets the
// 0 flag, bit 3 a width (the next byte, plus 3 with bit 6: up to 258), bit 4
// the l, bit 5 X for u; the argument is the next four bytes.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "fake_windows.h"
#include "fuzz_input.h"
#include "launcher/error_reporter.h"
#include "launcher/text_format.h"

namespace {

constexpr size_t MAX_CONVERSIONS = 16;
constexpr size_t MAX_CAPACITY = 260;

struct Case {
    size_t capacity = 1;
    std::string format;
    std::string oracleFormat;  // the host's %lu is 64 bits wide: %u there
    uint32_t arguments[MAX_CONVERSIONS] = {};
};

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool AtEnd() const { return at == size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
};

Case Decode(const uint8_t* data, size_t size)
{
    Reader input{data, size};
    Case c;
    c.capacity = 1 + (input.Byte() | input.Byte() << 8) % MAX_CAPACITY;
    size_t conversions = 0;
    while (!input.AtEnd()) {
        uint8_t byte = input.Byte();
        if (byte == 0)
            continue;
        if (byte != '%') {
            c.format += static_cast<char>(byte);
            c.oracleFormat += static_cast<char>(byte);
            continue;
        }
        uint8_t kind = input.Byte();
        if ((kind & 3) == 0) {
            c.format += "%%";
            c.oracleFormat += "%%";
            continue;
        }
        if (conversions == MAX_CONVERSIONS)
            break;
        std::string flagAndWidth = "%";
        if (kind & 4)
            flagAndWidth += '0';
        if (kind & 8) {
            size_t width = input.Byte() + (kind & 64 ? 3 : 0);
            if (width)
                flagAndWidth += std::to_string(width);
        }
        const char* conversion = kind & 32 ? "X" : "u";
        c.format += flagAndWidth + (kind & 16 ? "l" : "") + conversion;
        c.oracleFormat += flagAndWidth + conversion;
        uint32_t argument = 0;
        for (int shift = 0; shift < 32; shift += 8)
            argument |= static_cast<uint32_t>(input.Byte()) << shift;
        c.arguments[conversions++] = argument;
    }
    return c;
}

void FormatInto(char* buffer, size_t capacity, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    FormatText(buffer, capacity, format, arguments);
    va_end(arguments);
}

}  // namespace

#define ARGUMENTS(a) a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Case c = Decode(data, size);
    const char* format = c.format.c_str();
    const char* oracleFormat = c.oracleFormat.c_str();

    // Buffers of exactly the capacity, filled beforehand: a write past the end
    // trips the address sanitizer, a write after the terminator shows.
    std::vector<char> written(c.capacity, '\xA5');
    std::vector<char> expected(c.capacity, '\xA5');
    FormatInto(written.data(), c.capacity, format, ARGUMENTS(c.arguments));
    snprintf(expected.data(), c.capacity, oracleFormat, ARGUMENTS(c.arguments));
    EXPECT(written == expected);

    ResetFake();
    ReportError(format, ARGUMENTS(c.arguments));
    char shown[MESSAGE_BUFFER_SIZE - 1];
    snprintf(shown, sizeof shown, oracleFormat, ARGUMENTS(c.arguments));
    EXPECT(Fake().messages.size() == 1 && Fake().messages[0] == shown);
    return 0;
}
