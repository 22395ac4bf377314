/* The test programs' exchange format: files of key=value lines, read whole
   (no line is too long), with text as hexadecimal UTF-16 code units, four
   digits each, so that any command line, unpaired surrogates included, goes
   in and out unchanged; a message box's ANSI bytes go as two digits each.
   A log is a file of such texts alone, one a line. */
#pragma once

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* Every file read here is a test program's own or the launcher: none is this large. */
#define WHOLE_FILE_LIMIT ((size_t)1 << 30)

/* The file's bytes with a terminator after them (size: without it), or NULL. Every sharing
   mode is given: a file that another process appends to, or renames another over, still
   reads. */
static inline char* ReadWholeFile(const wchar_t* path, size_t* size)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return NULL;
    size_t capacity = 1 << 16, length = 0;
    char* data = malloc(capacity);
    while (data) {
        if (capacity - length <= 1) {
            char* larger = capacity < WHOLE_FILE_LIMIT ? realloc(data, capacity * 2) : NULL;
            if (!larger) {
                free(data);
                data = NULL;
                break;
            }
            data = larger;
            capacity *= 2;
        }
        DWORD got = 0;
        if (!ReadFile(file, data + length, (DWORD)(capacity - length - 1), &got, NULL)) {
            free(data);
            data = NULL;
        } else if (!got) {
            break;
        }
        length += got;
    }
    CloseHandle(file);
    if (data) {
        data[length] = '\0';
        if (size)
            *size = length;
    }
    return data;
}

/* Splits text in place into lines; calls take(key, value, context) for each
   key=value line. Returns the number of lines taken. */
typedef void (*TakeLine)(const char* key, char* value, void* context);

static inline int ForEachLine(char* text, TakeLine take, void* context)
{
    int count = 0;
    for (char* line = text; line && *line;) {
        char* next = strchr(line, '\n');
        if (next)
            *next++ = '\0';
        size_t length = strlen(line);
        if (length && line[length - 1] == '\r')
            line[length - 1] = '\0';
        char* value = strchr(line, '=');
        if (value) {
            *value++ = '\0';
            take(line, value, context);
            ++count;
        }
        line = next;
    }
    return count;
}

static inline int HexDigit(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

/* The text of a hexadecimal value, terminated, in new memory; NULL when the
   value is not a whole number of code units. */
static inline wchar_t* FromHex(const char* hex)
{
    size_t digits = strlen(hex);
    if (digits % 4)
        return NULL;
    wchar_t* text = malloc((digits / 4 + 1) * sizeof(wchar_t));
    if (!text)
        return NULL;
    for (size_t unit = 0; unit < digits / 4; ++unit) {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = HexDigit(hex[unit * 4 + i]);
            if (digit < 0) {
                free(text);
                return NULL;
            }
            value = value * 16 + (unsigned)digit;
        }
        text[unit] = (wchar_t)value;
    }
    text[digits / 4] = L'\0';
    return text;
}

/* value's lowest digits * 4 bits as that many lower-case hexadecimal digits. */
static inline char* PutHex(char* out, unsigned value, int digits)
{
    static const char HEX_DIGITS[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i)
        *out++ = HEX_DIGITS[value >> (4 * i) & 15];
    return out;
}

/* The hexadecimal form of text followed by ending, terminated, in new memory; NULL when out of
   memory. */
static inline char* HexOfTextEnding(const wchar_t* text, const char* ending)
{
    size_t units = wcslen(text), endingLength = strlen(ending);
    char* hex = malloc(units * 4 + endingLength + 1);
    if (!hex)
        return NULL;
    char* out = hex;
    for (size_t i = 0; i < units; ++i)
        out = PutHex(out, (unsigned)text[i], 4);
    memcpy(out, ending, endingLength + 1);
    return hex;
}

static inline char* HexOfText(const wchar_t* text)
{
    return HexOfTextEnding(text, "");
}

/* A log's line: the text's hexadecimal form and a line end. */
static inline char* HexLogLine(const wchar_t* text)
{
    return HexOfTextEnding(text, "\n");
}

/* Bytes (a message box's ANSI text) as two digits each, terminated, in new memory. */
static inline char* HexOfBytes(const char* bytes)
{
    size_t length = strlen(bytes);
    char* hex = malloc(length * 2 + 1);
    if (!hex)
        return NULL;
    char* out = hex;
    for (size_t i = 0; i < length; ++i)
        out = PutHex(out, (unsigned char)bytes[i], 2);
    *out = '\0';
    return hex;
}

/* key=hex as a line of file; hex is freed. */
static inline void WriteHexLine(FILE* file, const char* key, char* hex)
{
    fprintf(file, "%s=%s\n", key, hex ? hex : "");
    free(hex);
}

static inline void WriteHexText(FILE* file, const char* key, const wchar_t* text)
{
    WriteHexLine(file, key, HexOfText(text));
}

static inline void WriteHexBytes(FILE* file, const char* key, const char* bytes)
{
    WriteHexLine(file, key, HexOfBytes(bytes));
}
