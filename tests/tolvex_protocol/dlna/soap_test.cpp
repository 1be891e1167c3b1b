/*
 * Checks SOAP request decoding, the DecodeCache in front of it, the answer and fault builders, and
 * DIDL-Lite metadata reading. decode turns an envelope into action, service and an argument map,
 * and throws DecodeError on bodies it cannot use, including DOCTYPE entity tricks and extreme
 * nesting. The cache must agree with decode for every body, even after eviction. build_answer and
 * build_fault are compared byte for byte, and read_metadata is checked for title and subtitle
 * choice and for refusals.
 */
#include "tolvex_protocol/dlna/soap.h"

#include "tolvex_protocol/dlna/decode_cache.h"

#include "tolvex_protocol/dlna/dlna_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

namespace protocol::soap {
namespace {

using tests::envelope;

TEST(SoapDecodeTest, ReadsActionServiceAndArguments) {
  // Argument text is unescaped once, so &amp; becomes & in the URL and the escaped DIDL becomes
  // markup. The service name is taken from the action element's namespace.
  const auto request = decode(envelope("AVTransport", "SetAVTransportURI",
                                       "<InstanceID>0</InstanceID><CurrentURI>http://10.0.0.5/a.mp4?x=1&amp;y=2</CurrentURI>"
                                       "<CurrentURIMetaData>&lt;DIDL-Lite/&gt;</CurrentURIMetaData>"));
  EXPECT_EQ(request.action, "SetAVTransportURI");
  EXPECT_EQ(request.service, "AVTransport");
  EXPECT_EQ(request.params, (std::map<std::string, std::string>{{"InstanceID", "0"},
                                                                 {"CurrentURI", "http://10.0.0.5/a.mp4?x=1&y=2"},
                                                                 {"CurrentURIMetaData", "<DIDL-Lite/>"}}));
}

TEST(SoapDecodeTest, ArgumentTextRules) {
  struct Case {
    const char* what;
    std::string args;
    std::map<std::string, std::string> params;
  };
  // An empty element gives "", and a repeated argument keeps its later value. Mixed content keeps
  // only text before the first child, CDATA is unwrapped verbatim, and a namespaced argument is
  // keyed as "{uri}local".
  const std::vector<Case> cases = {
      {"empty element", "<Speed/>", {{"Speed", ""}}},
      {"later one wins", "<A>1</A><A>2</A>", {{"A", "2"}}},
      {"text before first child", "<A>x<b>y</b>z</A>", {{"A", "x"}}},
      {"CDATA", "<A><![CDATA[<t>]]></A>", {{"A", "<t>"}}},
      {"argument with namespace", "<n:A xmlns:n=\"urn:n\">1</n:A>", {{"{urn:n}A", "1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(envelope("AVTransport", "Play", c.args)).params, c.params) << c.what;
  }
}

TEST(SoapDecodeTest, RefusesBodiesItCannotUse) {
  // Each body must throw DecodeError: unparsable or empty text, an action with no namespace, no
  // action element, no Body, or a namespace lacking the service field.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not XML", "this is not xml"},
      {"empty", ""},
      {"action without namespace",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><Play/></s:Body></s:Envelope>"},
      {"no action element", "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body/></s:Envelope>"},
      {"envelope without body", "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"/>"},
      {"namespace without service field",
       "<s:Envelope xmlns:s=\"e\"><s:Body><u:Play xmlns:u=\"urn:x\"/></s:Body></s:Envelope>"},
  };
  for (const auto& [what, body] : cases) EXPECT_THROW(decode(body), DecodeError) << what;
}

// Hostile bodies end quickly with a refusal and never bring in what an entity points at.
TEST(SoapDecodeTest, RefusesHostileDocuments) {
  // Each lolN entity expands to ten lolN-1, so lol9 would expand to 10^9 copies of "lol".
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
  for (int i = 2; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  // substr(21) drops the envelope helper's first 21 characters so this DOCTYPE can lead the
  // document.
  laughs += "]>" + envelope("AVTransport", "Play", "<Speed>&lol9;</Speed>").substr(21);
  std::string deep;
  // 100000 nested, never closed <a> elements must be refused without exhausting the stack.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"billion laughs", laughs},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>" +
           envelope("AVTransport", "Play", "<Speed>&xxe;</Speed>").substr(21)},
      {"external DTD", "<!DOCTYPE x SYSTEM \"http://10.255.255.1/x.dtd\"><x/>"},
      {"parameter entity", "<!DOCTYPE x [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><x/>"},
      {"deep nesting", envelope("AVTransport", "Play", deep)},
  };
  for (const auto& [what, body] : cases) {
    const auto start = std::chrono::steady_clock::now();
    // Anything other than DecodeError escapes and fails the test, and acceptance is reported
    // explicitly.
    try {
      decode(body);
      ADD_FAILURE() << what << " was accepted";
    } catch (const DecodeError& e) {
      // The refusal message must not contain "root:".
      EXPECT_EQ(std::string(e.what()).find("root:"), std::string::npos) << what;
    }
    // Each refusal's time is printed for inspection only; no bound is asserted.
    std::printf("%s refused in %lld ms\n", what,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
  }
}

// A kept decode must be the decode of exactly those bytes, however many bodies come between.
TEST(SoapDecodeCacheTest, AnswersAsDecodeDoes) {
  DecodeCache cache;
  std::vector<std::string> bodies;
  // kEntries + 3 bodies are more than the cache holds, so early entries are evicted by later ones.
  for (int i = 0; i < static_cast<int>(DecodeCache::kEntries) + 3; ++i) {
    bodies.push_back(envelope("AVTransport", "GetPositionInfo", "<InstanceID>" + std::to_string(i) + "</InstanceID>"));
  }
  // The metadata payload alone is kMaxBody characters, so the whole body exceeds kMaxBody yet must
  // still decode the same as decode does.
  bodies.push_back(envelope("AVTransport", "SetAVTransportURI",
                            "<CurrentURIMetaData>" + std::string(DecodeCache::kMaxBody, 'x') + "</CurrentURIMetaData>"));
  // The second round meets evicted and kept entries alike, and each must still equal a fresh
  // decode.
  for (int round = 0; round < 2; ++round) {
    for (const auto& body : bodies) {
      const auto expected = decode(body);
      const auto got = cache.decode(body);
      EXPECT_EQ(got->action, expected.action);
      EXPECT_EQ(got->service, expected.service);
      EXPECT_EQ(got->params, expected.params);
    }
  }
  // cache.decode returns a pointer-like value, and equality here means both calls got the same
  // decoded object.
  EXPECT_EQ(cache.decode(bodies.front()), cache.decode(bodies.front())) << "a repeated body is decoded once";
}

TEST(SoapDecodeCacheTest, BodiesThatFailFailEveryTime) {
  DecodeCache cache;
  // The last body is well-formed XML with no envelope. Calling each body twice shows a failure is
  // not remembered as a success.
  for (const std::string body : {"<s:Envelope", "", "<a><b><c/></b></a>"}) {
    EXPECT_THROW(cache.decode(body), DecodeError) << body;
    EXPECT_THROW(cache.decode(body), DecodeError) << body;
  }
}

TEST(SoapAnswerTest, SerialisesExactly) {
  struct Case {
    const char* what;
    std::string action;
    std::string ns;
    Results results;
    std::string expected;
  };
  // The answer element is the action name plus "Response" with prefix u bound to ns, and with no
  // results it is self-closing.
  const std::string head =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  const std::string tail = "</s:Body></s:Envelope>";
  // true prints 1, and a whole double keeps ".0". monostate gives an empty element, and strings
  // escape <, > and & once while leaving quotes and UTF-8 bytes as they are.
  const std::vector<Case> cases = {
      {"no results", "Play", "urn:schemas-upnp-org:service:AVTransport:1", {},
       head + "<u:PlayResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"/>" + tail},
      {"transport info", "GetTransportInfo", "urn:schemas-upnp-org:service:AVTransport:1",
       {{"CurrentTransportState", std::string("STOPPED")}, {"CurrentTransportStatus", std::string("OK")},
        {"CurrentSpeed", 1LL}},
       head + "<u:GetTransportInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
              "<CurrentTransportState>STOPPED</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus>"
              "<CurrentSpeed>1</CurrentSpeed></u:GetTransportInfoResponse>" + tail},
      {"text forms and escaping", "GetMute", "urn:schemas-upnp-org:service:RenderingControl:1",
       {{"CurrentMute", true}, {"Speed", 0.5}, {"Whole", 2.0}, {"Absent", std::monostate()},
        {"Meta", std::string("<DIDL-Lite a=\"1\">&amp;</DIDL-Lite>")}, {"Utf8", std::string("Caf\xc3\xa9")}},
       head + "<u:GetMuteResponse xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\">"
              "<CurrentMute>1</CurrentMute><Speed>0.5</Speed><Whole>2.0</Whole><Absent/>"
              "<Meta>&lt;DIDL-Lite a=\"1\"&gt;&amp;amp;&lt;/DIDL-Lite&gt;</Meta><Utf8>Caf\xc3\xa9</Utf8>"
              "</u:GetMuteResponse>" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(build_answer(c.action, c.ns, c.results), c.expected) << c.what;
}

// The fault exactly as UPnP Device Architecture writes it: control points find the code by
// these names and namespaces.
TEST(SoapFaultTest, CarriesTheCodeAndDescription) {
  // With no description given, code 712 takes its standard text, and the fault is always faultcode
  // s:Client.
  EXPECT_EQ(build_fault(UPnPError(712)),
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
            "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>712</errorCode>"
            "<errorDescription>Play mode not supported</errorDescription></UPnPError></detail></s:Fault>"
            "</s:Body></s:Envelope>");
  // Standard descriptions that UPnPError supplies for these codes.
  const std::vector<std::pair<int, std::string>> descriptions = {
      {501, "Action Failed"},        {606, "Action not authorized"},   {701, "Transition not available"},
      {704, "Playing failed"},       {710, "Seek mode not supported"}, {711, "Illegal seek target"},
      {716, "Resource not found"},   {717, "Play speed not supported"},
  };
  for (const auto& [code, text] : descriptions) EXPECT_EQ(UPnPError(code).what(), text) << code;
  // A caller-supplied description is escaped before it goes into errorDescription.
  EXPECT_NE(build_fault(UPnPError(501, "a <b> & c")).find("<errorDescription>a &lt;b&gt; &amp; c</errorDescription>"),
            std::string::npos);
}

TEST(MetadataTest, TitleAndReserialisation) {
  const std::string didl =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
      "<item id=\"1\"><dc:title>Big &amp; Buck</dc:title><upnp:class>object.item.videoItem</upnp:class></item></DIDL-Lite>";
  const Metadata m = read_metadata(didl);
  // Entities in the title are unescaped.
  EXPECT_EQ(m.title, "Big & Buck");
  // serialized is the input from "<DIDL" onward, so the XML declaration and newline are dropped
  // and the rest stays byte for byte.
  EXPECT_EQ(m.serialized, didl.substr(didl.find("<DIDL")));
}

// The forms control points announce subtitles in; the first usable one wins, in document order.
TEST(MetadataTest, SubtitleForms) {
  // Each document holds a video res before the case's own markup, so that res must never count as
  // a subtitle.
  const auto didl = [](const std::string& inside) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:sec=\"http://www.sec.co.kr/\" "
           "xmlns:pv=\"http://www.pv.com/pvns/\"><item id=\"1\"><dc:title>T</dc:title>"
           "<res protocolInfo=\"http-get:*:video/mp4:*\">http://10.77.0.2/v.mp4</res>" +
           inside + "</item></DIDL-Lite>";
  };
  // Subtitles come from res elements with a subtitle type (matched case-insensitively, text
  // trimmed), from sec:CaptionInfoEx or CaptionInfo, or from pv:subtitleFileUri, with http and
  // https allowed. A file URL, non-URL text, an image res and a res without protocolInfo are all
  // skipped.
  const std::vector<std::tuple<const char*, std::string, std::optional<std::string>>> cases = {
      {"none", "", std::nullopt},
      {"res text/srt", "<res protocolInfo=\"http-get:*:text/srt:*\">http://10.77.0.2/v.srt</res>", "http://10.77.0.2/v.srt"},
      {"res x-subrip", "<res protocolInfo=\"http-get:*:application/x-subrip:*\"> http://10.77.0.2/v.srt\n</res>",
       "http://10.77.0.2/v.srt"},
      {"res vtt", "<res protocolInfo=\"http-get:*:TEXT/VTT:*\">https://10.77.0.2/v.vtt</res>", "https://10.77.0.2/v.vtt"},
      {"res smi", "<res protocolInfo=\"http-get:*:smi/caption:*\">http://10.77.0.2/v.smi</res>", "http://10.77.0.2/v.smi"},
      {"CaptionInfoEx", "<sec:CaptionInfoEx sec:type=\"srt\">http://10.77.0.2/a.srt</sec:CaptionInfoEx>",
       "http://10.77.0.2/a.srt"},
      {"CaptionInfo", "<sec:CaptionInfo sec:type=\"srt\">http://10.77.0.2/b.srt</sec:CaptionInfo>", "http://10.77.0.2/b.srt"},
      {"pv", "<pv:subtitleFileType>SRT</pv:subtitleFileType><pv:subtitleFileUri>http://10.77.0.2/c.srt</pv:subtitleFileUri>",
       "http://10.77.0.2/c.srt"},
      {"first in document order", "<sec:CaptionInfoEx>http://10.77.0.2/1.srt</sec:CaptionInfoEx>"
       "<res protocolInfo=\"http-get:*:text/srt:*\">http://10.77.0.2/2.srt</res>", "http://10.77.0.2/1.srt"},
      // Only what the player may open counts; the next usable one is taken instead.
      {"local file skipped", "<sec:CaptionInfoEx>file:///etc/passwd</sec:CaptionInfoEx>"
       "<pv:subtitleFileUri>http://10.77.0.2/c.srt</pv:subtitleFileUri>", "http://10.77.0.2/c.srt"},
      {"garbage only", "<sec:CaptionInfoEx>not a url</sec:CaptionInfoEx><sec:CaptionInfo></sec:CaptionInfo>",
       std::nullopt},
      {"other res formats", "<res protocolInfo=\"http-get:*:image/jpeg:*\">http://10.77.0.2/c.jpg</res>"
       "<res>http://10.77.0.2/d.srt</res>", std::nullopt},
  };
  for (const auto& [what, inside, subtitle] : cases) EXPECT_EQ(read_metadata(didl(inside)).subtitle, subtitle) << what;
}

TEST(MetadataTest, TitleRules) {
  const std::string dc = "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
  struct Case {
    const char* what;
    std::string didl;
    std::optional<std::string> title;
  };
  // The first dc:title in document order wins, even when nested deeper. An empty title is none,
  // and matching is by the dc prefix, so a dc bound to another URI still counts.
  const std::vector<Case> cases = {
      {"first title wins", "<D " + dc + "><i><dc:title>One</dc:title></i><dc:title>Two</dc:title></D>", "One"},
      {"empty title", "<D " + dc + "><dc:title/></D>", std::nullopt},
      {"title in another namespace", "<D " + dc + " xmlns:t=\"urn:t\"><t:title>No</t:title></D>", std::nullopt},
      {"prefix bound to another URI", "<D xmlns:dc=\"urn:other\"><dc:title>Other</dc:title></D>", "Other"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_metadata(c.didl).title, c.title) << c.what;
}

TEST(MetadataTest, RefusesUnusableMetadata) {
  // Empty or non-XML text, a dc prefix declared only below the root, and any DOCTYPE all throw.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not XML", "Big Buck Bunny"},
      {"dc declared below the root",
       "<D><i xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>T</dc:title></i></D>"},
      {"DOCTYPE", "<!DOCTYPE D [<!ENTITY t SYSTEM \"file:///etc/hostname\">]><D xmlns:dc=\"urn:dc\"><dc:title>&t;</dc:title></D>"},
  };
  for (const auto& [what, didl] : cases) EXPECT_ANY_THROW(read_metadata(didl)) << what;
}

}  // namespace
}  // namespace protocol::soap
