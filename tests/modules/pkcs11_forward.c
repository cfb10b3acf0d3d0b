/* A PKCS#11 module for the tests: it forwards every call to a real module
 * (the library named by QL_P11_TARGET, SoftHSM2 in the tests) and adds what
 * SoftHSM2 lacks: a PIN that locks after three wrong tries and reports the
 * tries left in the token's flags, a pinpad, and a token that can be pulled
 * out. Its state is kept in files of the folder QL_P11_STATE, so a test can
 * drive it and read it, also across the module's re-initialisations:
 *   tries           the tries left, written at each change (3 when missing)
 *   pinpad          present: the token has a protected authentication path,
 *                   and a login without a PIN "types" this file's content
 *   removed         present: the slot holds no token
 *   remove-on-sign  present: the signature pulls the token out (makes
 *                   "removed") and fails as a removed token does
 *   logins          one line per login passed on to the real token
 */
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_TRIES 3

static CK_FUNCTION_LIST *real;
static CK_FUNCTION_LIST mine;

static void state_path(char *out, size_t size, const char *name) {
  const char *dir = getenv("QL_P11_STATE");
  snprintf(out, size, "%s/%s", dir ? dir : ".", name);
}

static int state_exists(const char *name) {
  char path[4096];
  state_path(path, sizeof path, name);
  return access(path, F_OK) == 0;
}

static int read_state(const char *name, char *text, size_t size) {
  char path[4096];
  state_path(path, sizeof path, name);
  FILE *f = fopen(path, "r");
  if (!f) return 0;
  size_t n = fread(text, 1, size - 1, f);
  fclose(f);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  text[n] = '\0';
  return 1;
}

static void write_state(const char *name, const char *text, const char *mode) {
  char path[4096];
  state_path(path, sizeof path, name);
  FILE *f = fopen(path, mode);
  if (!f) return;
  fputs(text, f);
  fclose(f);
}

static int tries_left(void) {
  char text[16];
  return read_state("tries", text, sizeof text) ? atoi(text) : MAX_TRIES;
}

static void set_tries(int tries) {
  char text[16];
  snprintf(text, sizeof text, "%d\n", tries);
  write_state("tries", text, "w");
}

static CK_RV fwd_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (present && state_exists("removed")) {
    *count = 0;
    return CKR_OK;
  }
  return real->C_GetSlotList(present, list, count);
}

static CK_RV fwd_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  CK_RV rv = real->C_GetSlotInfo(slot, info);
  if (rv == CKR_OK && state_exists("removed")) info->flags &= ~CKF_TOKEN_PRESENT;
  return rv;
}

static CK_RV fwd_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  if (state_exists("removed")) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = real->C_GetTokenInfo(slot, info);
  if (rv != CKR_OK) return rv;
  info->flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
  int tries = tries_left();
  if (tries <= 0)
    info->flags |= CKF_USER_PIN_LOCKED;
  else if (tries == 1)
    info->flags |= CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY;
  else if (tries < MAX_TRIES)
    info->flags |= CKF_USER_PIN_COUNT_LOW;
  if (state_exists("pinpad")) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  return CKR_OK;
}

static CK_RV fwd_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                             CK_SESSION_HANDLE_PTR session) {
  if (state_exists("removed")) return CKR_TOKEN_NOT_PRESENT;
  return real->C_OpenSession(slot, flags, app, notify, session);
}

static CK_RV fwd_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  if (state_exists("removed")) return CKR_DEVICE_REMOVED;
  if (user == CKU_SO) return real->C_Login(session, user, pin, length);
  int tries = tries_left();
  if (tries <= 0) return CKR_PIN_LOCKED;
  char typed[256];
  if (!pin && state_exists("pinpad")) {
    if (!read_state("pinpad", typed, sizeof typed)) typed[0] = '\0';
    pin = (CK_UTF8CHAR_PTR)typed;
    length = strlen(typed);
  }
  write_state("logins", "login\n", "a");
  CK_RV rv = real->C_Login(session, user, pin, length);
  if (rv == CKR_PIN_INCORRECT)
    set_tries(tries - 1);
  else if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN)
    set_tries(MAX_TRIES);
  return tries - 1 <= 0 && rv == CKR_PIN_INCORRECT ? CKR_PIN_LOCKED : rv;
}

static CK_RV fwd_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                      CK_ULONG_PTR signatureLength) {
  if (state_exists("removed")) return CKR_DEVICE_REMOVED;
  if (signature && state_exists("remove-on-sign")) {
    write_state("removed", "", "w");
    return CKR_DEVICE_REMOVED;
  }
  return real->C_Sign(session, data, length, signature, signatureLength);
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!real) {
    const char *target = getenv("QL_P11_TARGET");
    void *lib = target ? dlopen(target, RTLD_NOW | RTLD_LOCAL) : NULL;
    CK_C_GetFunctionList get = lib ? (CK_C_GetFunctionList)dlsym(lib, "C_GetFunctionList") : NULL;
    if (!get || get(&real) != CKR_OK) return CKR_GENERAL_ERROR;
    mine = *real;
    mine.C_GetSlotList = fwd_GetSlotList;
    mine.C_GetSlotInfo = fwd_GetSlotInfo;
    mine.C_GetTokenInfo = fwd_GetTokenInfo;
    mine.C_OpenSession = fwd_OpenSession;
    mine.C_Login = fwd_Login;
    mine.C_Sign = fwd_Sign;
  }
  *list = &mine;
  return CKR_OK;
}
