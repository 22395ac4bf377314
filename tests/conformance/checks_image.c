/* The launcher as a file: what its headers and bytes show on any machine a copy reaches, each
   with the reason it matters. */
#include "conformance.h"

/* Reads the launcher into memory, validates its headers and then judges single header fields and
   the raw bytes, without running it. CheckImageFile drives this: ReadImage supplies the bytes,
   ParseImage sets pointers into them, and CompilerIdentification searches them with the help of
   the section table. The order matters, as the later steps read through pointers that only a
   successful ParseImage has bounded. */
#define IMAGE_READ_LIMIT ((size_t)16 << 20) /* a launcher is a few KiB; a signed one a little more */

/* The pointers all lead into the buffer that CheckImageFile owns and are good only until it is
   freed. The headers and sections may be used only after ParseImage has returned NULL. */
typedef struct {
    const unsigned char* data;
    size_t size;
    const IMAGE_NT_HEADERS64* headers;
    const IMAGE_SECTION_HEADER* sections;
    WORD sectionCount;
} Image;

/* The whole file when it is no larger than IMAGE_READ_LIMIT, else NULL. */
static char* ReadImage(const wchar_t* path, size_t* size)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return NULL;
    LARGE_INTEGER length;
    char* data = NULL;
    DWORD got = 0;
    /* A file that is too large never gets a buffer, and a failed or short read gives its buffer
       up, so both end as NULL. The extra byte keeps an empty file from asking malloc for zero
       bytes; ParseImage then turns it away as too short. */
    if (GetFileSizeEx(file, &length) && length.QuadPart <= (LONGLONG)IMAGE_READ_LIMIT &&
        (data = malloc((size_t)length.QuadPart + 1)) != NULL &&
        (!ReadFile(file, data, (DWORD)length.QuadPart, &got, NULL) || got != (DWORD)length.QuadPart)) {
        free(data);
        data = NULL;
    }
    CloseHandle(file);
    *size = got;
    return data;
}

/* The PE32+ headers and section table, each bounded by the file's size; NULL, or why the file is
   not such an image. */
static const wchar_t* ParseImage(Image* image)
{
    /* 0x40 bytes are the whole DOS header, including the four at 0x3C that hold the offset of the
       PE headers. */
    if (image->size < 0x40 || image->data[0] != 'M' || image->data[1] != 'Z')
        return L"no MZ header";
    DWORD at = *(const DWORD*)(image->data + 0x3C);
    if ((size_t)at + sizeof(IMAGE_NT_HEADERS64) > image->size)
        return L"the PE headers lie beyond the end of the file";
    image->headers = (const IMAGE_NT_HEADERS64*)(image->data + at);
    if (image->headers->Signature != IMAGE_NT_SIGNATURE || image->headers->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return L"no PE32+ headers";
    /* The table follows the optional header at the size the file declares, not at the structure's
       size. With the PE headers at 0x80 and an optional header of 0xF0 bytes it starts at 128 + 24
       + 240 = 392, and three sections of 40 bytes need a file of at least 512. */
    size_t table = (size_t)at + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + image->headers->FileHeader.SizeOfOptionalHeader;
    image->sectionCount = image->headers->FileHeader.NumberOfSections;
    if (table + (size_t)image->sectionCount * sizeof(IMAGE_SECTION_HEADER) > image->size)
        return L"the section table lies beyond the end of the file";
    image->sections = (const IMAGE_SECTION_HEADER*)(image->data + table);
    /* The base-relocation entry has index 5, so a file must declare at least six entries before
       CheckImageFile may take that one as meaningful. */
    if (image->headers->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_BASERELOC)
        return L"no base-relocation directory entry";
    return NULL;
}

static int InResources(const Image* image, size_t offset)
{
    for (WORD i = 0; i < image->sectionCount; ++i) {
        const IMAGE_SECTION_HEADER* section = &image->sections[i];
        /* The offset is one in the file, so it is compared with the raw data range and not with
           virtual addresses; the first byte past the section no longer counts. */
        if (strncmp((const char*)section->Name, ".rsrc", 5) == 0 && offset >= section->PointerToRawData &&
            offset < (size_t)section->PointerToRawData + section->SizeOfRawData)
            return 1;
    }
    return 0;
}

/* The first compiler's name outside the resources (whose version strings are the studio's own). */
static const char* CompilerIdentification(const Image* image)
{
    static const char* const IDENTS[] = {"GCC: (", "clang version", "LLVM", "GNU C", "mingw", "Microsoft (R)"};
    for (size_t at = 0; at < image->size; ++at)
        for (size_t i = 0; i < sizeof IDENTS / sizeof IDENTS[0]; ++i) {
            size_t length = strlen(IDENTS[i]);
            /* The length is tested first so that the comparison stays inside the file. Case is
               ignored, so "MinGW" is found by "mingw", and a hit within the resources does not end
               the search. */
            if (at + length <= image->size && _strnicmp((const char*)image->data + at, IDENTS[i], length) == 0 &&
                !InResources(image, at))
                return IDENTS[i];
        }
    return NULL;
}

void CheckImageFile(const wchar_t* launcherPath)
{
    Image image = {0};
    char* data = ReadImage(launcherPath, &image.size);
    image.data = (const unsigned char*)data;
    const wchar_t* problem = data ? ParseImage(&image) : L"the file could not be read within 16 MiB";
    if (problem) {
        ReportFail(L"the image as a file", L"expected a PE32+ image, got %ls", problem);
        free(data);
        return;
    }
    const IMAGE_FILE_HEADER* file = &image.headers->FileHeader;
    const IMAGE_OPTIONAL_HEADER64* optional = &image.headers->OptionalHeader;
    const IMAGE_DATA_DIRECTORY* relocations = &optional->DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
    const char* ident = CompilerIdentification(&image);
    wchar_t* identText = ident ? Format(L"\"%hs\"", ident) : NULL;
    /* Each got text is allocated even when its check holds, so the loop below can free every one
       alike. The last row takes over identText, or a copy of "none" when nothing was found. */
    struct {
        const wchar_t* name;
        int holds;
        const wchar_t* expected;
        wchar_t* got;
    } checks[] = {
        {L"image: no link timestamp (the same sources give the same bytes)", file->TimeDateStamp == 0,
         L"TimeDateStamp 0", Format(L"0x%08lX", (unsigned long)file->TimeDateStamp)},
        {L"image: subsystem version 6.0 (Windows Vista loads it)",
         optional->MajorSubsystemVersion == 6 && optional->MinorSubsystemVersion == 0, L"6.0",
         Format(L"%u.%u", optional->MajorSubsystemVersion, optional->MinorSubsystemVersion)},
        {L"image: stack commit one page (no more memory than the launcher uses)", optional->SizeOfStackCommit == 0x1000,
         L"SizeOfStackCommit 0x1000", Format(L"0x%llX", optional->SizeOfStackCommit)},
        {L"image: no base relocations and the relocations-stripped flag clear (all its addresses are relative, "
         L"and the loader may still move it)",
         relocations->VirtualAddress == 0 && relocations->Size == 0 && !(file->Characteristics & IMAGE_FILE_RELOCS_STRIPPED),
         L"an empty relocation directory and the flag 0x0001 clear",
         Format(L"directory at 0x%lX size 0x%lX, characteristics 0x%04X", (unsigned long)relocations->VirtualAddress,
                (unsigned long)relocations->Size, file->Characteristics)},
        {L"image: dynamic base set (the loader places it at a random address)",
         (optional->DllCharacteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE) != 0, L"DllCharacteristics with 0x0040",
         Format(L"0x%04X", optional->DllCharacteristics)},
        {L"image: no compiler identification strings outside the resources (the studio's file names no toolchain)",
         ident == NULL, L"none", identText ? identText : Duplicate(L"none")},
    };
    for (size_t i = 0; i < sizeof checks / sizeof checks[0]; ++i) {
        if (checks[i].holds)
            ReportOk(checks[i].name);
        else
            ReportFail(checks[i].name, L"expected %ls, got %ls", checks[i].expected, checks[i].got);
        free(checks[i].got);
    }
    free(data);
}
