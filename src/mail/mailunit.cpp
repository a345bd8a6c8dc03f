#include "mail/mailunit.h"
