// Composition: normalisation, SetTextHtml and the regenerated source.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "mail/mailunit.h"
#include "messagefixture.h"

namespace {

using namespace std::string_literals;
using mailtest::CrLfLines;
using mailtest::LoadFixture;
using mailtest::Lines;
using Strings = std::vector<std::string>;

const std::string kMailer = "X-Mailer: " + std::string(mail::TMailMessage::kMailer);

class Compose : public testing::Test {
protected:
  mailtest::ScopedContentTypes types_{{{"image/jpeg", ".jpg"}, {"image/gif", ".gif"}}};

  void Load(const char* fixture) { m.Fill(LoadFixture(fixture)); }

  mail::TMailMessage m;
};

std::string Sized(const mail::TMailPart& p) { return "Content-Length: " + std::to_string(p.Body.size()); }

TEST_F(Compose, PlainMessageGetsAnAlternativeContainerWithTheExactLayout) {
  Load("plain-qp.eml");
  m.SetTextHtml("<p>new</p>");
  m.Rebuild();

  const std::string boundary = m.Boundary();
  EXPECT_TRUE(std::regex_match(boundary, std::regex("boundary[0-9A-F]{8}_alternative"))) << boundary;
  ASSERT_EQ(m.SubParts.size(), 2u);
  const mail::TMailPart& plain = *m.SubParts[0];
  const mail::TMailPart& html = *m.SubParts[1];
  EXPECT_EQ(m.TextPlainPart, &plain);
  EXPECT_EQ(m.TextHtmlPart, &html);
  EXPECT_EQ(m.AlternativePart, &m);
  EXPECT_EQ(m.MixedPart, nullptr);
  EXPECT_EQ(Lines(m.TextPlain), (Strings{"Caf\xE9 au lait", "second line"}));
  EXPECT_EQ(Lines(m.TextHtml), Strings{"<p>new</p>"});

  EXPECT_EQ(Lines(m.Header), (Strings{"From: =?iso-8859-1?Q?Ren=E9?= <box1>", "Subject: =?iso-8859-1?Q?Caf=E9?= au lait",
                                      "Mime-Version: 1.0", kMailer,
                                      "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"",
                                      Sized(m)}));
  const Strings expected{
      "This is a multipart message in mime format.",
      "",
      "--" + boundary,
      "Content-Type: text/plain; charset=\"iso-8859-1\"",
      "Content-Transfer-Encoding: quoted-printable",
      "Content-Disposition: inline",
      Sized(plain),
      "",
      "Caf=E9 au lait",
      "second line",
      "",
      "--" + boundary,
      "Content-Transfer-Encoding: quoted-printable",
      "Content-Type: text/html; charset=\"iso-8859-1\"",
      "Content-Disposition: inline",
      Sized(html),
      "",
      "<p>new</p>",
      "--" + boundary + "--",
  };
  EXPECT_EQ(CrLfLines(m.MessageSource()), expected);
  EXPECT_EQ(m.Body.substr(m.Body.size() - 2), "\r\n");
  EXPECT_EQ(plain.Body, "Caf=E9 au lait\r\nsecond line\r\n");
}

TEST_F(Compose, HtmlMessageHoldsTheNewTextItself) {
  Load("html-only.eml");
  m.SetTextHtml("<p>new</p>\n");
  EXPECT_TRUE(m.SubParts.empty());
  EXPECT_EQ(m.TextHtmlPart, &m);
  EXPECT_EQ(m.Body, "<p>new</p>\r\n");
  m.Rebuild();
  EXPECT_EQ(m.Body, "<p>new</p>\r\n");
  EXPECT_EQ(Lines(m.Header),
            (Strings{"Subject: html", "Mime-Version: 1.0", kMailer, "Content-Type: text/html; charset=\"iso-8859-1\"",
                     "Content-Disposition: inline", "Content-Transfer-Encoding: quoted-printable",
                     "Content-Length: 12"}));
}

TEST_F(Compose, EmptyMessageStillCountsAsAnAttachment) {
  Load("empty-body.eml");
  m.SetTextHtml("<p>x</p>");
  EXPECT_EQ(m.ContentType(), "multipart/mixed");
  EXPECT_TRUE(m.Boundary().ends_with("_mixed"));
  EXPECT_EQ(m.MixedPart, &m);
  EXPECT_TRUE(m.Attachments.Empty() || m.Attachments.IndexOf(&m) < 0);
  ASSERT_EQ(m.SubParts.size(), 1u);
  EXPECT_EQ(m.SubParts[0].get(), m.TextHtmlPart);
  EXPECT_EQ(m.SubParts[0]->ContentType(), "text/html");
  EXPECT_EQ(m.SubParts[0]->ParentBoundary, m.Boundary());
}

TEST_F(Compose, MixedWithAlternativeGetsNewContainers) {
  Load("alternative-in-mixed.eml");
  m.SetTextHtml("<p>replaced</p>");
  EXPECT_TRUE(std::regex_match(m.Boundary(), std::regex("boundary[0-9A-F]{8}_mixed")));
  ASSERT_EQ(m.SubParts.size(), 2u);
  const mail::TMailPart& alternative = *m.SubParts[0];
  EXPECT_EQ(m.AlternativePart, &alternative);
  EXPECT_EQ(alternative.ContentType(), "multipart/alternative");
  EXPECT_TRUE(alternative.Boundary().ends_with("_alternative"));
  EXPECT_EQ(alternative.ParentBoundary, m.Boundary());
  ASSERT_EQ(alternative.SubParts.size(), 2u);
  EXPECT_EQ(alternative.SubParts[0].get(), m.TextPlainPart);
  EXPECT_EQ(alternative.SubParts[1].get(), m.TextHtmlPart);
  EXPECT_EQ(m.TextHtmlPart->Decoded, "<p>replaced</p>");
  EXPECT_EQ(m.TextHtmlPart->ParentBoundary, alternative.Boundary());
  EXPECT_EQ(m.TextPlainPart->HeaderParameter("Content-Type", "charset"), "us-ascii");

  const mail::TMailPart& file = *m.SubParts[1];
  EXPECT_EQ(Lines(file.Header), (Strings{"Content-Type: image/png; name=\"dot.png\"", "Content-Transfer-Encoding: base64",
                                         "Content-Disposition: attachment; filename=\"dot.png\""}));
  EXPECT_EQ(file.Body, "iVBORw0KGgo=");  // moved, not re-encoded
  EXPECT_EQ(file.ParentPart, &m);
  EXPECT_EQ(file.ParentBoundary, m.Boundary());
}

TEST_F(Compose, RelatedImagesStayEmbedded) {
  Load("related.eml");
  m.SetTextHtml("<p><img src=\"cid:file_0.gif\"></p>");
  EXPECT_EQ(m.ContentType(), "multipart/related");
  EXPECT_TRUE(m.Boundary().ends_with("_related"));
  EXPECT_EQ(m.RelatedPart, &m);
  ASSERT_EQ(m.SubParts.size(), 2u);
  EXPECT_EQ(m.SubParts[0].get(), m.TextHtmlPart);
  const mail::TMailPart& image = *m.SubParts[1];
  EXPECT_EQ(Lines(image.Header),
            (Strings{"Content-Type: image/gif; name=\"file_0.gif\"", "Content-Transfer-Encoding: base64",
                     "Content-Disposition: inline; filename=\"file_0.gif\"", "Content-ID: file_0.gif"}));
}

TEST_F(Compose, RelatedInsideAlternativeIsRearranged) {
  Load("nested-related.eml");
  m.SetTextHtml("<p>new</p>");
  // mixed > related > alternative > (plain, html); the image in related, the
  // file in mixed; the former containers are gone.
  ASSERT_EQ(m.SubParts.size(), 2u);
  mail::TMailPart* related = m.SubParts[0].get();
  EXPECT_EQ(m.MixedPart, &m);
  EXPECT_EQ(m.RelatedPart, related);
  ASSERT_EQ(related->SubParts.size(), 2u);
  mail::TMailPart* alternative = related->SubParts[0].get();
  EXPECT_EQ(m.AlternativePart, alternative);
  ASSERT_EQ(alternative->SubParts.size(), 2u);
  EXPECT_EQ(alternative->SubParts[0].get(), m.TextPlainPart);
  EXPECT_EQ(alternative->SubParts[1].get(), m.TextHtmlPart);
  EXPECT_EQ(related->SubParts[1]->HeaderValue("Content-ID"), "<logo>");
  EXPECT_EQ(related->SubParts[1]->HeaderValue("Content-Disposition"), "inline");
  EXPECT_EQ(m.SubParts[1]->HeaderParameter("Content-Disposition", "filename"), "a.pdf");
  m.Rebuild();
  mail::TMailMessage again;
  again.Fill(m.Header.Text() + "\r\n" + m.MessageSource());
  again.FindParts();
  EXPECT_EQ(Lines(again.TextHtml), Strings{"<p>new</p>"});
  EXPECT_EQ(Lines(again.TextPlain), Strings{"plain"});
  EXPECT_EQ(again.Attachments.Count(), 2u);
}

TEST_F(Compose, UnnamedAttachmentsGetNumberedNames) {
  Load("unnamed-attachments.eml");
  m.SetTextHtml("<p>x</p>");
  // Fields that existed keep their place with the new value.
  EXPECT_EQ(m.Header[0], "Mime-Version: 1.0");
  EXPECT_EQ(m.Header[1], kMailer);
  EXPECT_EQ(m.Header[2], "Subject: unnamed");
  ASSERT_EQ(m.SubParts.size(), 3u);
  const mail::TMailPart& jpeg = *m.SubParts[1];
  const mail::TMailPart& other = *m.SubParts[2];
  EXPECT_EQ(jpeg.HeaderParameter("Content-Type", "name"), "file_0.jpg");
  EXPECT_EQ(jpeg.Header[0], "Content-Type: image/jpeg; name=\"file_0.jpg\"");
  EXPECT_EQ(jpeg.HeaderValue("Content-Disposition"), "attachment");
  EXPECT_EQ(jpeg.HeaderParameter("Content-Disposition", "filename"), "file_0.jpg");
  EXPECT_EQ(other.Header[0], "Content-Type: application/x-unknown; name=\"file_1\"");
  EXPECT_EQ(other.HeaderParameter("Content-Disposition", "filename"), "file_1");
  EXPECT_EQ(m.AttachmentCounter, 2);
}

TEST_F(Compose, TextEncodingAndLineBreaksOfTheNewText) {
  Load("plain-qp.eml");
  m.TextEncoding = mail::TEncodingType::etBase64;
  m.Charset = "utf-8";
  m.SetTextHtml("a\rb\nc\n\rd\r\n");
  const mail::TMailPart& html = *m.TextHtmlPart;
  EXPECT_EQ(html.Decoded, "a\r\nb\r\nc\r\nd\r\n");
  EXPECT_EQ(html.Body, mail::EncodeBase64Stream(html.Decoded));
  EXPECT_EQ(html.HeaderValue("Content-Transfer-Encoding"), "base64");
  EXPECT_EQ(html.HeaderParameter("Content-Type", "charset"), "utf-8");
  EXPECT_EQ(m.TextPlainPart->HeaderValue("Content-Transfer-Encoding"), "base64");
  EXPECT_EQ(Lines(m.TextHtml), (Strings{"a", "b", "c", "", "d"}));
}

TEST_F(Compose, RebuildRunsOnlyWhenNeeded) {
  Load("alternative-in-mixed.eml");
  m.SetTextHtml("<p>x</p>");
  EXPECT_TRUE(m.NeedsRebuild);
  m.Rebuild();
  EXPECT_FALSE(m.NeedsRebuild);
  const std::string first = m.Body;
  m.SubParts[1]->Body = "changed";
  m.Rebuild();
  EXPECT_EQ(m.Body, first);

  // Without sub-parts only Content-Length changes.
  mail::TMailMessage single;
  single.Fill(LoadFixture("two-fields.eml"));
  single.Rebuild();
  EXPECT_EQ(single.Body, "body\r\n");
  EXPECT_EQ(Lines(single.Header), (Strings{"A: 1", "B: 2", "Content-Length: 6"}));
}

TEST_F(Compose, NormalisationRunsOncePerFill) {
  Load("alternative-in-mixed.eml");
  m.Normalize(false);
  EXPECT_FALSE(m.NeedsNormalize);
  const mail::TMailPart* alternative = m.AlternativePart;
  const std::string boundary = m.Boundary();
  m.Normalize(false);
  EXPECT_EQ(m.AlternativePart, alternative);
  EXPECT_EQ(m.Boundary(), boundary);
}

TEST_F(Compose, ABodyThatFailsToDecodeIsReportedAndTheNextTryWorks) {
  Load("uucode-text.eml");
  try {
    m.SetTextHtml("<p>x</p>");
    FAIL() << "no error";
  } catch (const mail::EMailError& e) {
    EXPECT_STREQ(e.what(), "UUCODE message format error");
  }
  EXPECT_TRUE(m.NeedsPartScan);
  m.SetTextHtml("<p>x</p>");  // the part keeps what it decoded before the error
  EXPECT_EQ(Lines(m.TextPlain), Strings{"Cat"});
  ASSERT_EQ(m.Attachments.Count(), 1u);
  EXPECT_EQ(m.Attachments[0]->Body, "GIF89a");
  EXPECT_EQ(m.Attachments[0]->ParentPart, &m);
  m.Rebuild();
  EXPECT_NE(m.MessageSource().find("GIF89a"), std::string::npos);
}

TEST_F(Compose, SevenBitTextReadsBackAsWritten) {
  Load("html-only.eml");
  m.TextEncoding = mail::TEncodingType::et7Bit;
  m.SetTextHtml("<a href=\"x?id=3D41\">a =\r\nb</a>");
  m.Rebuild();
  EXPECT_EQ(m.HeaderValue("Content-Transfer-Encoding"), "7bit");
  mail::TMailMessage again;
  again.Fill(m.Header.Text() + "\r\n" + m.MessageSource());
  again.FindParts();
  EXPECT_EQ(Lines(again.TextHtml), (Strings{"<a href=\"x?id=3D41\">a =", "b</a>"}));
}

// Filling the regenerated source gives the same text bodies.
class RoundTrip : public testing::TestWithParam<const char*> {};

TEST_P(RoundTrip, SecondParseGivesTheSameText) {
  mail::TMailMessage m;
  m.Fill(LoadFixture(GetParam()));
  m.FindParts();
  const Strings plain = Lines(m.TextPlain);
  m.SetTextHtml("<p>html</p>\r\n");
  m.Rebuild();
  const std::string source = m.Header.Text() + "\r\n" + m.MessageSource();
  mail::TMailMessage again;
  again.Fill(source);
  again.FindParts();
  EXPECT_EQ(Lines(again.TextPlain), plain);
  EXPECT_EQ(Lines(again.TextHtml), Strings{"<p>html</p>"});
  EXPECT_EQ(again.Attachments.Count(), m.Attachments.Count());
  // And once more.
  again.SetTextHtml("<p>html</p>\r\n");
  again.Rebuild();
  mail::TMailMessage third;
  third.Fill(again.Header.Text() + "\r\n" + again.MessageSource());
  third.FindParts();
  EXPECT_EQ(Lines(third.TextPlain), plain);
  EXPECT_EQ(Lines(third.TextHtml), Strings{"<p>html</p>"});
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RoundTrip,
                         testing::Values("two-fields.eml", "folded.eml", "multipart-preamble.eml",
                                         "multipart-no-closing.eml", "multipart-extra.eml", "multipart-odd-parts.eml",
                                         "multipart-no-boundary.eml", "uuencoded.eml", "uuencoded-empty.eml",
                                         "alternative-in-mixed.eml", "related.eml", "mixed-plain-html.eml",
                                         "plain-qp.eml", "html-only.eml", "empty-body.eml", "unnamed-attachments.eml",
                                         "nested-mixed.eml", "nested-related.eml"),
                         [](const auto& info) { return mailtest::TestNameOf(info.param); });

// A header entry written back with its CR LF reads as it did: a lone CR in
// it stays a byte of the line, also where the spaces after it are trimmed.
struct THeaderTripCase {
  const char* Name;
  std::string Header;  // the header section without its empty line
  std::string Subject;
};
void PrintTo(const THeaderTripCase& c, std::ostream* os) { *os << c.Name; }

class HeaderRoundTrip : public testing::TestWithParam<THeaderTripCase> {};

TEST_P(HeaderRoundTrip, RebuiltHeaderReadsTheSame) {
  mail::TMailMessage m;
  m.Fill(GetParam().Header + "\r\nbody\r\n");
  EXPECT_EQ(m.GetSubject(), GetParam().Subject);
  m.SetTextHtml("<p>html</p>\r\n");
  m.Rebuild();
  mail::TMailMessage again;
  again.Fill(m.Header.Text() + "\r\n" + m.MessageSource());
  EXPECT_EQ(again.GetSubject(), GetParam().Subject);
  EXPECT_EQ(Lines(again.Header), Lines(m.Header));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderRoundTrip,
    testing::Values(THeaderTripCase{"lone_cr_inside", "Subject: abc\r x\r\n", "abc\r x"},
                    THeaderTripCase{"lone_cr_before_spaces", "Subject: abc\r  \r\n", "abc\r"},
                    THeaderTripCase{"lone_cr_before_blank_fold", "Subject: abc\r \r\n \r\n", "abc\r"},
                    THeaderTripCase{"lone_cr_on_folded_line", "Subject: abc\r\n \r \r\n", "abc \r"},
                    THeaderTripCase{"cr_cr_lf_is_a_line_end", "Subject: abc\r\r\n x\r\n", "abc x"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
