/* What the runner learns about the system it runs on and the launcher it tests: the header lines. */
#include "conformance.h"
#include <wincrypt.h>

/* Collects facts about the launcher's file and the machine and prints them as the opening lines of
   a run. The file readers return heap strings that ReportHeader prints and frees, and their
   failures become bracketed text, so an unreadable file does not stop the header. The Wine,
   elevation and image base queries can also be called from other files. */
typedef LONG(WINAPI* RtlGetVersionFunction)(RTL_OSVERSIONINFOW*);
typedef const char*(CDECL* WineGetVersionFunction)(void);

const char* WineVersion(void)
{
    /* Wine's ntdll exports this function and that of Windows does not, so finding it is the whole
       test; UnderWine relies on the NULL returned otherwise. */
    WineGetVersionFunction getVersion =
        (WineGetVersionFunction)(void*)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
    return getVersion ? getVersion() : NULL;
}

int UnderWine(void)
{
    return WineVersion() != NULL;
}

int RunnerIsElevated(void)
{
    HANDLE token;
    /* If the token cannot be opened or queried, the answer is "not elevated". */
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return 0;
    TOKEN_ELEVATION elevation = {0};
    DWORD size = 0;
    BOOL known = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    return known && elevation.TokenIsElevated;
}

static wchar_t* Sha256Of(const wchar_t* path)
{
    size_t size;
    char* data = ReadWholeFile(path, &size);
    if (!data)
        return Format(L"(unreadable: error %lu)", GetLastError());
    HCRYPTPROV provider;
    HCRYPTHASH hash;
    BYTE digest[32];
    DWORD digestSize = sizeof digest;
    wchar_t* text;
    /* PROV_RSA_AES is the provider type that offers SHA-256. CRYPT_VERIFYCONTEXT avoids needing a
       stored key container, which hashing has no use for. */
    if (CryptAcquireContextW(&provider, NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
        if (CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash)) {
            if (CryptHashData(hash, (const BYTE*)data, (DWORD)size, 0) &&
                CryptGetHashParam(hash, HP_HASHVAL, digest, &digestSize, 0)) {
                text = malloc(65 * sizeof(wchar_t));
                /* Each byte writes two digits and a terminator that the next byte overwrites. Byte
                   31 fills units 62 and 63 and ends the text at unit 64, the last of the 65. */
                for (int i = 0; i < 32; ++i)
                    swprintf(text + i * 2, 3, L"%02x", digest[i]);
            } else {
                text = Format(L"(not computed: error %lu)", GetLastError());
            }
            CryptDestroyHash(hash);
        } else {
            text = Format(L"(no SHA-256: error %lu)", GetLastError());
        }
        CryptReleaseContext(provider, 0);
    } else {
        text = Format(L"(no cryptographic provider: error %lu)", GetLastError());
    }
    free(data);
    return text;
}

/* The file version of the image's version block (VS_FIXEDFILEINFO), read as data. */
static wchar_t* VersionOf(const wchar_t* path)
{
    /* Loading as data maps the file without running its code. */
    HMODULE image = LoadLibraryExW(path, NULL, LOAD_LIBRARY_AS_DATAFILE);
    if (!image)
        return Format(L"(not loadable as data: error %lu)", GetLastError());
    wchar_t* text = NULL;
    HRSRC resource = FindResourceW(image, MAKEINTRESOURCEW(1), (LPCWSTR)RT_VERSION);
    HGLOBAL loaded = resource ? LoadResource(image, resource) : NULL;
    const BYTE* block = loaded ? LockResource(loaded) : NULL;
    DWORD size = resource ? SizeofResource(image, resource) : 0;
    /* The fixed structure follows a header and key text and is aligned to 4 bytes, so the search
       steps by 4 until its signature matches. The bound keeps a whole structure inside the
       resource. */
    for (DWORD at = 0; block && at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
        const VS_FIXEDFILEINFO* info = (const VS_FIXEDFILEINFO*)(block + at);
        if (info->dwSignature == 0xFEEF04BD) {
            /* Each DWORD holds two parts, high word first: 0x00010002 in the MS half prints as
               "1.2". */
            text = Format(L"%u.%u.%u.%u", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                          HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
            break;
        }
    }
    FreeLibrary(image);
    return text ? text : Duplicate(L"(no version block)");
}

ULONGLONG PreferredImageBase(const wchar_t* imagePath)
{
    size_t size;
    unsigned char* data = (unsigned char*)ReadWholeFile(imagePath, &size);
    ULONGLONG base = 0;
    /* size is read only once data is known to be there; every failed test leaves the result at 0. */
    if (data && size > 0x40) {
        /* The DWORD at 0x3C gives the offset of the PE signature. Signature and file header take 4
           + 20 = 24 bytes, and the 8-byte image base lies 24 bytes into the optional header,
           ending at 56, which the size test covers. Magic 0x20B admits only 64-bit images; a
           32-bit one gives 0. */
        size_t header = *(DWORD*)(data + 0x3C);
        if (header + 24 + 32 <= size && memcmp(data + header, "PE\0\0", 4) == 0 &&
            *(WORD*)(data + header + 24) == 0x20B)
            base = *(ULONGLONG*)(data + header + 24 + 24);
    }
    free(data);
    return base;
}

void ReportHeader(const wchar_t* launcherPath)
{
    ReportLine(L"Zorvane Launcher Conformance");
    wchar_t* described = DescribePath(launcherPath);
    ReportLine(L"launcher: %ls", described);
    free(described);
    wchar_t* sha = Sha256Of(launcherPath);
    ReportLine(L"launcher SHA-256: %ls", sha);
    free(sha);
    wchar_t* version = VersionOf(launcherPath);
    ReportLine(L"launcher version: %ls", version);
    free(version);

    RTL_OSVERSIONINFOW os = {0};
    os.dwOSVersionInfoSize = sizeof os;
    /* RtlGetVersion gives the real version, whereas GetVersionEx may answer according to the
       program's manifest. */
    RtlGetVersionFunction getVersion =
        (RtlGetVersionFunction)(void*)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
    if (getVersion && getVersion(&os) == 0)
        ReportLine(L"Windows version: %lu.%lu build %lu%ls%ls", os.dwMajorVersion, os.dwMinorVersion,
                   os.dwBuildNumber, os.szCSDVersion[0] ? L" " : L"", os.szCSDVersion);
    else
        ReportLine(L"Windows version: unknown (no RtlGetVersion)");
    const char* wine = WineVersion();
    if (wine)
        ReportLine(L"Wine version: %hs", wine);
    else
        ReportLine(L"Wine version: none (not under Wine)");
    CPINFOEXW codePage;
    if (GetCPInfoExW(CP_ACP, 0, &codePage))
        ReportLine(L"ANSI code page: %u (%ls)", GetACP(), codePage.CodePageName);
    else
        ReportLine(L"ANSI code page: %u", GetACP());
    ReportLine(L"elevated: %ls", RunnerIsElevated() ? L"yes" : L"no");
}
