#include <gtest/gtest.h>

#include "mail/mailunit.h"

TEST(MailUnit, HeaderCompiles) { SUCCEED(); }
