#include "text/previewtext.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <string>
#include <vector>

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

// The preview as the form made it: the whole message parsed and scanned.
TPreviewText Scanned(const std::string& source, TRetrieval retrieval) {
  mail::TMailMessage message;
  message.Fill(source, true);
  message.FindParts();
  return PreviewText(message, retrieval);
}

std::string Lines(int count, const std::string& line) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line + std::to_string(i) + "\r\n";
  return text;
}

std::string Base64Lines(const std::string& data) {
  const QByteArray encoded = QByteArray::fromStdString(data).toBase64();
  std::string text;
  for (qsizetype at = 0; at < encoded.size(); at += 76) text += encoded.mid(at, 76).toStdString() + "\r\n";
  return text;
}

// Made from the source, the preview is the one of the whole message scanned,
// past the body's limits too (by lines, by bytes) and whatever part holds the
// body.
TEST(PreviewTextTest, FromTheSourceAsFromTheScannedMessage) {
  const std::string from = "From: =?utf-8?Q?Ren=C3=A9e?= <renee@exemple.fr>\r\nSubject: Gros\r\n";
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
  const std::string many = Lines(30000, "ligne ");
  const std::string longLine = std::string(5u << 20, 'y') + "\r\n";
  const std::string mixed = "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  struct Case {
    const char* name;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"utf8 quoted-printable", test::AppFixture(QStringLiteral("french/01-reunion.eml"))},
      {"iso-8859-1 8bit", test::AppFixture(QStringLiteral("french/02-facture.eml"))},
      {"windows-1252", test::AppFixture(QStringLiteral("french/03-cafe.eml"))},
      {"more lines than shown", from + plain + "\r\n" + many},
      {"no content type", from + "\r\n" + many},
      {"a line longer than shown", from + plain + "\r\n" + longLine},
      {"base64", from + plain + "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(many)},
      {"quoted-printable", from + plain + "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                               Lines(25000, "caf=C3=A9 =\r\nsuite ")},
      {"a NUL before the limits", from + plain + "\r\n" + std::string("un\0deux\r\n", 9) + many},
      {"a NUL past the limits", from + plain + "\r\n" + many + std::string("un\0deux\r\n", 9)},
      {"the body after a text attachment and before a large file",
       from + mixed + "--b\r\n" + plain + "Content-Disposition: attachment; filename=\"a.txt\"\r\n\r\n" + many +
           "--b\r\n" + plain + "\r\n" + "Le corps.\r\n" + many + "--b\r\nContent-Type: application/octet-stream\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(longLine) + "--b--\r\n"},
      {"alternative", from + "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\n" + plain +
                          "\r\n" + many + "--b\r\nContent-Type: text/html\r\n\r\n<p>" + many + "</p>\r\n--b--\r\n"},
      {"html only", from + "Content-Type: text/html; charset=utf-8\r\n\r\n<p>" + many + "</p>\r\n"},
      {"a text attachment only", from + plain + "Content-Disposition: attachment\r\n\r\n" + many},
  };
  for (const Case& c : cases) {
    for (TRetrieval retrieval : {TRetrieval::Whole, TRetrieval::TooLarge}) {
      const TPreviewText expected = Scanned(c.source, retrieval);
      const TPreviewText shown = PreviewText(c.source, retrieval);
      EXPECT_EQ(shown.Sender, expected.Sender) << c.name;
      EXPECT_EQ(shown.Subject, expected.Subject) << c.name;
      EXPECT_EQ(shown.Body, expected.Body) << c.name;
    }
  }
}

}  // namespace
}  // namespace mavik
