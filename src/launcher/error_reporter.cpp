/*
 * Expands a message template into a stack buffer and shows it in a modal box. FormatText walks the
 * template once and sends each character, PutNumber's digits included, through one TextWriter. The
 * writer drops what does not fit, so long text is cut, not overrun.
 */
#include "launcher/error_reporter.h"

#include <stdarg.h>
#include <stdint.h>

#include "launcher/text_format.h"
#include "platform/windows_api.h"

namespace {

struct TextWriter {
    char* buffer;
    size_t capacity;  // characters, the terminator included
    size_t length;

    void Put(char character)
    {
        if (length + 1 < capacity)
            buffer[length++] = character;
    }
};

void PutNumber(TextWriter& writer, uint32_t value, uint32_t base, size_t width, char padding)
{
    // Ten places suffice: the longest value, 4294967295 in base 10, has ten digits. They are
    // stored lowest first.
    char digits[10];
    size_t count = 0;
    do {
        digits[count++] = "0123456789ABCDEF"[value % base];
        value /= base;
    } while (value);
    // For %08X of 206 the digits are E, then C, so six zeros go out before CE.
    for (size_t pad = count; pad < width; ++pad)
        writer.Put(padding);
    while (count)
        writer.Put(digits[--count]);
}

}  // namespace

void FormatText(char* buffer, size_t capacity, const char* format, va_list arguments)
{
    TextWriter writer{buffer, capacity, 0};
    for (const char* at = format; *at; ++at) {
        if (*at != '%') {
            writer.Put(*at);
            continue;
        }
        const char* conversion = at++;
        if (*at == '%') {
            writer.Put('%');
            continue;
        }
        char padding = ' ';
        if (*at == '0') {
            padding = '0';
            ++at;
        }
        size_t width = 0;
        // The bound ends the loop before a long run of digits can overflow width.
        while (*at >= '0' && *at <= '9' && width < MESSAGE_BUFFER_SIZE)
            width = width * 10 + static_cast<size_t>(*at++ - '0');
        if (*at == 'l')
            ++at;
        if (*at == 'u' || *at == 'X') {
            PutNumber(writer, va_arg(arguments, uint32_t), *at == 'u' ? 10 : 16, width, padding);
            continue;
        }
        for (; conversion < at; ++conversion)
            writer.Put(*conversion);
        // The template ended inside a conversion; going on would step past its terminator.
        if (!*at)
            break;
        writer.Put(*at);
    }
    buffer[writer.length] = '\0';
}

void ReportError(const char* format, ...)
{
    char text[MESSAGE_BUFFER_SIZE] = {};
    va_list arguments;
    va_start(arguments, format);
    FormatText(text, MESSAGE_BUFFER_SIZE - 1, format, arguments);
    va_end(arguments);
    MessageBoxA(GetActiveWindow(), text, "Error", MB_OK | MB_ICONERROR);
}
