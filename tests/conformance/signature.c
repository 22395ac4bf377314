/* The launcher's signature as the running Windows judges it: WinVerifyTrust with the Authenticode
   policy, no revocation fetch, no UI. The signer is read from the image's own PKCS #7, so that it
   shows whatever the verdict. */
#include "conformance.h"
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

/* Prints the launcher's trust verdict and signer on one line and, when a signer name is demanded,
   reports a pass or failure. VerifyTrust gets the system's result code, VerdictOf sorts it into
   one of four verdicts, and ReadSigner opens the embedded signature independently of that result.
   ReportSignature combines them and frees the strings they produced. */
typedef enum { SIGNED_AND_TRUSTED, UNTRUSTED_ROOT, NOT_SIGNED, INVALID } Verdict;

/* Indexed by Verdict, so the texts must stay in the order of the enum's values. */
static const wchar_t* const verdictTexts[] = {L"signed and trusted", L"signed by an untrusted root", L"not signed",
                                              L"invalid"};

static LONG VerifyTrust(const wchar_t* path)
{
    WINTRUST_FILE_INFO file = {0};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path;
    WINTRUST_DATA data = {0};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    /* Certificate data is looked up only in the local cache, so the verdict does not wait on the
       network. */
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID policy = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    /* INVALID_HANDLE_VALUE: no interactive user to ask. */
    LONG result = WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &policy, &data);
    /* The verify call leaves state attached to data; a second call with the same structure
       releases it. Its return value is ignored, so result remains the verdict of the first call. */
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &policy, &data);
    return result;
}

static Verdict VerdictOf(LONG result)
{
    /* A chain that cannot be built to a root counts as an untrusted root. Codes not listed, such
       as one for a changed file or an expired certificate, fall to INVALID. */
    switch (result) {
    case ERROR_SUCCESS:
        return SIGNED_AND_TRUSTED;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT:
    case CERT_E_CHAINING:
        return UNTRUSTED_ROOT;
    case TRUST_E_NOSIGNATURE:
        return NOT_SIGNED;
    default:
        return INVALID;
    }
}

typedef struct {
    wchar_t* subject;    /* the full subject, most specific part first; NULL: no signer read */
    wchar_t* commonName; /* empty when the subject has none */
} Signer;

static wchar_t* SubjectOf(PCCERT_CONTEXT certificate)
{
    DWORD flags = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    DWORD length = CertNameToStrW(X509_ASN_ENCODING, &certificate->pCertInfo->Subject, flags, NULL, 0);
    /* The measured length includes the terminator. Taking at least one unit leaves room for the
       empty string that is returned if measuring gives 0. */
    wchar_t* text = malloc((length ? length : 1) * sizeof(wchar_t));
    text[0] = L'\0';
    if (length)
        CertNameToStrW(X509_ASN_ENCODING, &certificate->pCertInfo->Subject, flags, text, length);
    return text;
}

static wchar_t* CommonNameOf(PCCERT_CONTEXT certificate)
{
    char* oid = szOID_COMMON_NAME;
    /* Without a common name this call measures 1, just the terminator, so the result is an empty
       string and not NULL. */
    DWORD length = CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, oid, NULL, 0);
    wchar_t* text = malloc((length ? length : 1) * sizeof(wchar_t));
    text[0] = L'\0';
    if (length)
        CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, oid, text, length);
    return text;
}

/* The certificate of the image's first signer, found by the issuer and serial its signer
   information names. */
static Signer ReadSigner(const wchar_t* path)
{
    Signer signer = {NULL, NULL};
    HCERTSTORE store = NULL;
    HCRYPTMSG message = NULL;
    /* Only a signature embedded in a binary file is accepted. When there is none, both strings
       stay NULL and no store or message has been opened that needs closing. */
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, NULL, NULL, NULL, &store, &message, NULL))
        return signer;
    DWORD size = 0;
    CMSG_SIGNER_INFO* information = NULL;
    PCCERT_CONTEXT certificate = NULL;
    /* Index 0 selects the first signer; this call only asks for the size of its information. */
    if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, NULL, &size) && size) {
        information = malloc(size);
        if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, information, &size)) {
            /* CERT_FIND_SUBJECT_CERT compares just issuer and serial number, so the other fields
               can stay zero. Both point into information, which must therefore outlive the search. */
            CERT_INFO wanted = {0};
            wanted.Issuer = information->Issuer;
            wanted.SerialNumber = information->SerialNumber;
            certificate = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                     CERT_FIND_SUBJECT_CERT, &wanted, NULL);
        }
    }
    if (certificate) {
        signer.subject = SubjectOf(certificate);
        signer.commonName = CommonNameOf(certificate);
        CertFreeCertificateContext(certificate);
    }
    free(information);
    CryptMsgClose(message);
    CertCloseStore(store, 0);
    return signer;
}

void ReportSignature(const wchar_t* launcherPath, const wchar_t* expectedSigner)
{
    LONG result = VerifyTrust(launcherPath);
    Verdict verdict = VerdictOf(result);
    Signer signer = ReadSigner(launcherPath);
    wchar_t* subject = signer.subject ? Describe(signer.subject) : NULL;
    wchar_t* judged = Format(L"%ls (WinVerifyTrust 0x%08lX)%ls%ls", verdictTexts[verdict], (unsigned long)result,
                             subject ? L", signer " : L"", subject ? subject : L"");
    ReportLine(L"launcher signature: %ls", judged);
    /* Without a demanded name the signature is only shown and no counter changes. */
    if (expectedSigner) {
        /* Trust alone is not enough: the common name must match exactly, including case. The NULL
           test covers a file whose signer could not be read. */
        if (verdict == SIGNED_AND_TRUSTED && signer.commonName && wcscmp(signer.commonName, expectedSigner) == 0) {
            ReportOk(L"signer");
        } else {
            wchar_t* expected = Describe(expectedSigner);
            ReportFail(L"signer", L"expected signed and trusted, signer's common name %ls, got %ls", expected, judged);
            free(expected);
        }
    }
    free(judged);
    free(subject);
    free(signer.subject);
    free(signer.commonName);
}
