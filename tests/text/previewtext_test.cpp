#include "text/previewtext.h"

#include <gtest/gtest.h>

#include <string>

#include "text/messagetext.h"
#include "appdata.h"
#include "mail/message.h"
#include "qtprint.h"

namespace mavik {
namespace {

TEST(PreviewTextTest, HeaderLinesInertAndTheBodyOrTheTooLargeLine) {
  // U+202E in the name and the address, U+2028 in the subject.
  mail::TMailMessage message;
  message.Reset();
  message.Fill(test::Crlf("From: \"Banque \xE2\x80\xAE" "moc.euqnab\" <\xE2\x80\xAEphish@x>\n"
                          "Subject: =?utf-8?Q?ligne_1=E2=80=A8ligne_2?=\n"
                          "Content-Type: text/plain; charset=utf-8\n\nun\ndeux\n"),
               true);
  message.SetTextHtml("");
  for (TRetrieval retrieval : {TRetrieval::Whole, TRetrieval::TooLarge}) {
    const TPreviewText shown = PreviewText(message, retrieval);
    EXPECT_EQ(shown.Sender, QStringLiteral("Banque moc.euqnab (phish@x)"));
    EXPECT_EQ(shown.Subject, QStringLiteral("ligne 1 ligne 2"));
    EXPECT_EQ(shown.Body, retrieval == TRetrieval::Whole ? PlainBodyText(message)
                                                         : QStringLiteral("(message trop volumineux pour l'aperçu)"));
  }
}

}  // namespace
}  // namespace mavik
