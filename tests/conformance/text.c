/* Memory, text and file helpers of the conformance program. */
#include "conformance.h"

/* Builds and formats text for the reports, makes unusual characters visible, and writes whole
   files. Functions returning text hand over a new heap block that the caller frees, even for fixed
   answers such as "(nothing)". Format and FormatList size their block by measuring first, while
   the Describe functions allocate for the worst case and fill the block through a moving cursor.
   DescribeDifference builds on Describe to show two values side by side. */
wchar_t* FormatList(const wchar_t* format, va_list arguments)
{
    va_list copy;
    /* Measuring uses up an argument list, so it works on a copy and leaves the original for the
       real formatting. */
    va_copy(copy, arguments);
    int length = _vscwprintf(format, copy);
    va_end(copy);
    if (length < 0)
        return Duplicate(L"(unformattable)");
    wchar_t* text = malloc(((size_t)length + 1) * sizeof(wchar_t));
    _vsnwprintf(text, (size_t)length + 1, format, arguments);
    text[length] = L'\0';
    return text;
}

wchar_t* Format(const wchar_t* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    wchar_t* text = FormatList(format, arguments);
    va_end(arguments);
    return text;
}

wchar_t* Duplicate(const wchar_t* text)
{
    size_t length = wcslen(text);
    wchar_t* copy = malloc((length + 1) * sizeof(wchar_t));
    memcpy(copy, text, (length + 1) * sizeof(wchar_t));
    return copy;
}

wchar_t* Join(const wchar_t* folder, const wchar_t* name)
{
    size_t length = wcslen(folder);
    /* Avoids a doubled separator: "C:\" and "a" give "C:\a", and "C:\x" gives "C:\x\a". An empty
       folder yields "\a". */
    int separated = length && folder[length - 1] == L'\\';
    return Format(separated ? L"%ls%ls" : L"%ls\\%ls", folder, name);
}

int EndsWithNoCase(const wchar_t* text, const wchar_t* suffix)
{
    size_t length = wcslen(text), suffixLength = wcslen(suffix);
    /* The length test comes first so that the subtraction cannot wrap when the suffix is longer
       than the text. */
    return length >= suffixLength && _wcsicmp(text + length - suffixLength, suffix) == 0;
}

/* The printable form of units [from, to): controls escaped, everything else as it is. */
static void AppendEscaped(wchar_t** out, const wchar_t* from, const wchar_t* to)
{
    /* Backslashes and quotes are escaped too, so the quoted form stays unambiguous. The cursor
       ends on the terminator, where the next append continues. */
    for (const wchar_t* at = from; at < to; ++at) {
        unsigned unit = *at;
        if (unit == L'\t')
            *out += swprintf(*out, 8, L"\\t");
        else if (unit < 0x20 || unit == 0x7F)
            *out += swprintf(*out, 8, L"\\x%02x", unit);
        else if (unit == L'\\' || unit == L'"')
            *out += swprintf(*out, 8, L"\\%lc", (wchar_t)unit);
        else
            *(*out)++ = (wchar_t)unit;
    }
    **out = L'\0';
}

/* Longer texts show only their first and last 80 units: one of 500 shows units 0 to 79 and 420 to
   499. */
#define SHOWN_UNITS 160

wchar_t* Describe(const wchar_t* text)
{
    if (!text)
        return Duplicate(L"(nothing)");
    size_t length = wcslen(text);
    int outsideAscii = 0;
    for (size_t i = 0; i < length; ++i)
        outsideAscii |= text[i] >= 0x80;
    size_t shown = length > SHOWN_UNITS ? SHOWN_UNITS : length;
    /* Escaping needs at most four units for one, as in \x1f; the quotes, length note and hex must
       fit in the rest. */
    wchar_t* described = malloc((shown * 9 + 128) * sizeof(wchar_t));
    wchar_t* out = described;
    *out++ = L'"';
    if (length > SHOWN_UNITS) {
        AppendEscaped(&out, text, text + SHOWN_UNITS / 2);
        out += swprintf(out, 64, L"\"...(%u units in all)...\"", (unsigned)length);
        AppendEscaped(&out, text + length - SHOWN_UNITS / 2, text + length);
    } else {
        AppendEscaped(&out, text, text + length);
    }
    *out++ = L'"';
    if (outsideAscii) {
        /* The hex of a shortened text covers only its tail, from unit 420 for 500 units, and is
           marked with "...". */
        size_t from = length > SHOWN_UNITS ? length - SHOWN_UNITS / 2 : 0;
        char* hex = HexOfText(text + from);
        out += swprintf(out, strlen(hex) + 32, L" (UTF-16 %ls%hs)", from ? L"..." : L"", hex);
        free(hex);
    }
    *out = L'\0';
    return described;
}

wchar_t* DescribePath(const wchar_t* path)
{
    int outsideAscii = 0;
    for (const wchar_t* at = path; *at; ++at)
        outsideAscii |= *at >= 0x80;
    /* A plain ASCII path is returned without quotes or escapes. */
    if (!outsideAscii)
        return Duplicate(path);
    char* hex = HexOfText(path);
    wchar_t* described = Format(L"%ls (UTF-16 %hs)", path, hex);
    free(hex);
    return described;
}

wchar_t* DescribeBytes(const char* bytes)
{
    size_t length = strlen(bytes);
    /* The worst case is four units per byte, as in \xE9, plus two quotes and the terminator. */
    wchar_t* described = malloc((length * 4 + 3) * sizeof(wchar_t));
    wchar_t* out = described;
    *out++ = L'"';
    for (const unsigned char* at = (const unsigned char*)bytes; *at; ++at) {
        if (*at < 0x20 || *at >= 0x7F || *at == '"' || *at == '\\')
            out += swprintf(out, 8, *at == '\n' ? L"\\n" : L"\\x%02X", *at);
        else
            *out++ = (wchar_t)*at;
    }
    *out++ = L'"';
    *out = L'\0';
    return described;
}

wchar_t* DescribeDifference(const wchar_t* expected, const wchar_t* got)
{
    wchar_t* expectedText = Describe(expected);
    wchar_t* gotText = Describe(got);
    wchar_t* text;
    /* The position is added only if a text was shortened, since the difference may lie in the part
       left out. */
    if (expected && got && (wcslen(expected) > SHOWN_UNITS || wcslen(got) > SHOWN_UNITS)) {
        size_t at = 0;
        /* Stops at the end of the shorter text as well: "abcd" against "abX" gives 2. */
        while (expected[at] && expected[at] == got[at])
            ++at;
        text = Format(L"expected %ls, got %ls (first difference at unit %u)", expectedText, gotText, (unsigned)at);
    } else {
        text = Format(L"expected %ls, got %ls", expectedText, gotText);
    }
    free(expectedText);
    free(gotText);
    return text;
}

int WriteFileBytes(const wchar_t* path, const void* data, size_t size)
{
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD written = 0;
    BOOL ok = WriteFile(file, data, (DWORD)size, &written, NULL) && written == size;
    /* CloseHandle stands first so that the file is closed even after a failed or short write. */
    return CloseHandle(file) && ok;
}
