/* The test programs' exchange format: files of key=value lines, read whole
   (no line is too long), with text as hexadecimal UTF-16 code units, four
   digits each, so that any command line, unpaired surrogates included, goes
   in and out unchanged. */
#pragma once

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The file's bytes with a terminator, or NULL. */
static inline char* ReadWholeFile(const wchar_t* path)
{
    FILE* file = _wfopen(path, L"rb");
    if (!file)
        return NULL;
    size_t capacity = 1 << 16, size = 0;
    char* data = malloc(capacity);
    for (size_t got; data && (got = fread(data + size, 1, capacity - size - 1, file)) > 0;) {
        size += got;
        if (capacity - size <= 1) {
            capacity *= 2;
            data = realloc(data, capacity);
        }
    }
    fclose(file);
    if (data)
        data[size] = '\0';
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

static inline void WriteHexText(FILE* file, const char* key, const wchar_t* text)
{
    fprintf(file, "%s=", key);
    for (const wchar_t* at = text; *at; ++at)
        fprintf(file, "%04x", (unsigned)*at);
    fputc('\n', file);
}

/* Bytes (a message box's ANSI text) as two digits each. */
static inline void WriteHexBytes(FILE* file, const char* key, const char* bytes)
{
    fprintf(file, "%s=", key);
    for (const unsigned char* at = (const unsigned char*)bytes; *at; ++at)
        fprintf(file, "%02x", *at);
    fputc('\n', file);
}
