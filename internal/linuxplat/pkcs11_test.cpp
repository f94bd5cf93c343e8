/*
 * Checks mapCKR() on plain return codes, without a module or token: first the coded error for each
 * return code in a table, then the wording of message and detail. The table covers the default
 * branch too, with codes that have no case of their own.
 */
#include "internal/linuxplat/pkcs11.h"

#include <gtest/gtest.h>

#include "internal/apperr/apperr.h"

namespace linuxplat {
namespace {

TEST(MapCKR, TokenCodesBecomeCodedErrors) {
  struct Case {
    CK_RV rv;
    const char* code;
  } cases[] = {
      {CKR_PIN_INCORRECT, "KX-112"},      {CKR_PIN_INVALID, "KX-112"},
      {CKR_PIN_LEN_RANGE, "KX-112"},      {CKR_PIN_LOCKED, "KX-113"},
      {CKR_FUNCTION_CANCELED, "KX-111"},  {CKR_TOKEN_NOT_PRESENT, "KX-102"},
      {CKR_DEVICE_REMOVED, "KX-102"},     {CKR_SESSION_HANDLE_INVALID, "KX-102"},
      {CKR_KEY_HANDLE_INVALID, "KX-102"}, {CKR_DEVICE_ERROR, "KX-120"},
      {CKR_MECHANISM_INVALID, "KX-120"},  {CKR_USER_NOT_LOGGED_IN, "KX-120"},
      {CKR_GENERAL_ERROR, "KX-120"},
  };
  for (const auto& c : cases) {
    apperr::Ptr e = apperr::As(mapCKR(c.rv, "Nguyễn Văn An", "nạp mã PIN"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, c.code) << std::hex << c.rv;
    // rfind with position 0 matches only at the start, so the detail has to begin with the step.
    EXPECT_EQ(e->detail.rfind("nạp mã PIN: mã 0x", 0), 0u) << e->detail;
  }
  apperr::Ptr gone = apperr::As(mapCKR(CKR_DEVICE_REMOVED, "Nguyễn Văn An", "ký (PKCS#11)"));
  EXPECT_NE(gone->message.find("“Nguyễn Văn An”"), std::string::npos) << gone->message;
  // CKR_DEVICE_REMOVED is 0x32, padded to eight digits in the detail.
  EXPECT_EQ(gone->detail.rfind("ký (PKCS#11): mã 0x00000032", 0), 0u) << gone->detail;
  EXPECT_NE(apperr::As(mapCKR(CKR_MECHANISM_INVALID, "x", "ký"))->detail.find("không hỗ trợ"), std::string::npos);
}

}  // namespace
}  // namespace linuxplat
