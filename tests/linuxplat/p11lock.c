/* A PKCS#11 module for tests that passes every call to SoftHSM2 (or the module named by
 * KX_P11LOCK_TARGET) and adds what SoftHSM2 lacks: like a hardware token, three wrong user PINs
 * in a row lock the token (CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED) for the rest of the process. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

/* This limits how many distinct slot ids can be tracked, not their values. A 65th slot gets no
   counter, so its logins pass straight through and never lock. */
#define MAX_SLOTS 64
#define TRIES 3

static CK_FUNCTION_LIST real_copy, ours;
static CK_FUNCTION_LIST_PTR real;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static struct {
  CK_SLOT_ID slot;
  int failures;
} slots[MAX_SLOTS];
static int nslots;

/* Finds the slot's counter, or adds one at zero. Callers hold mu. Entries are never removed or
   moved, so login can keep the pointer after it unlocks. */
static int* failures_of(CK_SLOT_ID slot) {
  for (int i = 0; i < nslots; i++) {
    if (slots[i].slot == slot) return &slots[i].failures;
  }
  if (nslots == MAX_SLOTS) return NULL;
  slots[nslots].slot = slot;
  slots[nslots].failures = 0;
  return &slots[nslots++].failures;
}

/* The session is mapped to its slot first, because failures count per token and not per session.
   The mutex is released around the real C_Login and taken again to record the outcome. */
static CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  CK_SESSION_INFO info;
  CK_RV rv = real->C_GetSessionInfo(s, &info);
  if (rv != CKR_OK) return rv;
  pthread_mutex_lock(&mu);
  int* f = failures_of(info.slotID);
  int locked = f && *f >= TRIES;
  pthread_mutex_unlock(&mu);
  if (locked && user == CKU_USER) return CKR_PIN_LOCKED;
  rv = real->C_Login(s, user, pin, len);
  if (user != CKU_USER || !f) return rv;
  pthread_mutex_lock(&mu);
  if (rv == CKR_PIN_INCORRECT) {
    /* The third wrong PIN in a row already answers CKR_PIN_LOCKED: the counter goes 1, 2, 3 and
       the return values are incorrect, incorrect, locked. */
    if (++*f >= TRIES) rv = CKR_PIN_LOCKED;
  } else if (rv == CKR_OK) {
    *f = 0;
  }
  pthread_mutex_unlock(&mu);
  return rv;
}

static CK_RV token_info(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  CK_RV rv = real->C_GetTokenInfo(slot, info);
  if (rv != CKR_OK) return rv;
  pthread_mutex_lock(&mu);
  int* f = failures_of(slot);
  if (f && *f >= TRIES) info->flags |= CKF_USER_PIN_LOCKED;
  pthread_mutex_unlock(&mu);
  return rv;
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  if (!real) {
    const char* target = getenv("KX_P11LOCK_TARGET");
    void* lib = dlopen(target && *target ? target : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return CKR_GENERAL_ERROR;
    CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(lib, "C_GetFunctionList");
    CK_FUNCTION_LIST_PTR fl = NULL;
    if (!get || get(&fl) != CKR_OK || !fl) return CKR_GENERAL_ERROR;
    /* The table is copied, so replacing two entries in ours leaves the target's own table
       unchanged. */
    memcpy(&real_copy, fl, sizeof real_copy);
    real = &real_copy;
    memcpy(&ours, fl, sizeof ours);
    ours.C_Login = login;
    ours.C_GetTokenInfo = token_info;
  }
  *list = &ours;
  return CKR_OK;
}
