#include "internal/dashboard/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm::dashboard {
namespace {

// What a parser makes of a body: one line per part ("name|filename|type")
// followed by its content, then "END", or the error.
struct multipartParsed {
  std::vector<std::string> parts;
  std::vector<std::string> contents;
  std::string err;
  bool ended = false;
};

// Feeds `body` in pieces of at most `step` bytes.
multipartParsed parseMultipart(const std::string& boundary, std::string_view body, size_t step) {
  multipartParsed out;
  multipartParser p(boundary);
  size_t at = 0;
  while (true) {
    auto ev = p.Next();
    if (!ev) {
      out.err = ev.error().Message();
      return out;
    }
    switch (*ev) {
      case multipartParser::Event::NeedMore: {
        if (at == body.size()) {
          p.Finish();
          break;
        }
        const size_t n = std::min({step, p.Room(), body.size() - at});
        EXPECT_GT(n, 0u);
        p.Push(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data() + at), n));
        at += n;
        break;
      }
      case multipartParser::Event::Part:
        out.parts.push_back(p.part().name + "|" + p.part().filename.value_or("<none>") + "|" + p.part().contentType);
        out.contents.emplace_back();
        break;
      case multipartParser::Event::Data:
        out.contents.back().append(reinterpret_cast<const char*>(p.data().data()), p.data().size());
        break;
      case multipartParser::Event::End: out.ended = true; return out;
    }
  }
}

// A form as curl sends it: a field and a file whose content holds
// near-boundaries; every split point gives the same parts.
TEST(Multipart, EverySplitPoint) {
  const std::string content = "abc\r\n--XYZ-not\r\n--XYZ\tx\r\n--XY\r\n-\r\nx--XYZ";
  const std::string body =
      "preamble text\r\n"
      "--XYZ\r\n"
      "Content-Disposition: form-data; name=\"label\"\r\n"
      "\r\n"
      "Cam 1\r\n"
      "--XYZ  \r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"C:\\Videos\\a \\\"b\\\".mp4\"\r\n"
      "Content-Type: video/mp4\r\n"
      "\r\n" +
      content +
      "\r\n"
      "--XYZ\r\n"
      "\r\n"
      "no headers\r\n"
      "--XYZ--\r\n"
      "epilogue";
  for (size_t step = 1; step <= body.size(); step++) {
    SCOPED_TRACE(step);
    const auto got = parseMultipart("XYZ", body, step);
    ASSERT_EQ(got.err, "");
    EXPECT_TRUE(got.ended);
    ASSERT_EQ(got.parts,
              (std::vector<std::string>{"label|<none>|", "file|C:\\Videos\\a \"b\".mp4|video/mp4", "|<none>|"}));
    EXPECT_EQ(got.contents, (std::vector<std::string>{"Cam 1", content, "no headers"}));
  }
}

TEST(Multipart, Malformed) {
  struct tc {
    std::string body;
    std::string err;
  };
  const std::string big(kMaxMultipartHeader + 10, 'a');
  const tc cases[] = {
      {"", "multipart: unexpected end of the body"},
      {"--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nno end", "multipart: unexpected end of the body"},
      {"--B\r\nContent-Disposition: form-data; name=\"f\"\r\n", "multipart: unexpected end of the body"},
      {"--B\r\nbroken header\r\n\r\nx\r\n--B--", "multipart: malformed part header"},
      {"--B\r\nContent-Disposition: form-data; name=\"f\r\n\r\nx\r\n--B--", "multipart: malformed Content-Disposition"},
      {"--B\r\nX-Long: " + big + "\r\n\r\nx\r\n--B--", "multipart: part headers too large"},
      {std::string(kMaxMultipartPreamble + 10, 'p'), "multipart: no boundary found"},
  };
  for (const auto& c : cases) {
    for (const size_t step : {size_t(1), size_t(7), c.body.size() + 1}) {
      EXPECT_EQ(parseMultipart("B", c.body, step).err, c.err) << c.body.substr(0, 60) << " step " << step;
    }
  }
  std::string many;
  for (size_t i = 0; i <= kMaxMultipartParts; i++) many += "--B\r\n\r\nx\r\n";
  many += "--B--";
  EXPECT_EQ(parseMultipart("B", many, 4096).err, "multipart: too many parts");
}

TEST(Multipart, Boundary) {
  struct tc {
    std::string type;
    std::string want;
    std::string err;
  };
  const tc cases[] = {
      {"multipart/form-data; boundary=------------------------abc123", "------------------------abc123", ""},
      {"Multipart/Form-Data; charset=utf-8; Boundary=\"a b:c\"", "a b:c", ""},
      {"application/json", "", "the request is not a multipart form"},
      {"", "", "the request is not a multipart form"},
      {"multipart/mixed; boundary=x", "", "the request is not a multipart form"},
      {"multipart/form-data", "", "the form has no valid boundary"},
      {"multipart/form-data; boundary=", "", "the form has no valid boundary"},
      {"multipart/form-data; boundary=\"a \"", "", "the form has no valid boundary"},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), "", "the form has no valid boundary"},
      {"multipart/form-data; boundary=\"a<b\"", "", "the form has no valid boundary"},
      {"multipart/form-data; boundary=\"abc", "", "the form has no valid boundary"},
  };
  for (const auto& c : cases) {
    auto got = multipartBoundary(c.type);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.type;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.type;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace velm::dashboard
