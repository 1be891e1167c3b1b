/*
 * Tests the reading of UPnP service descriptions. to_data_type maps the six accepted type names.
 * build_action reads an SCPD document, fills a caller-owned StateList with variables and their
 * start values, and registers a Service with its actions under a short name. Service::get and
 * Service::build make up a registry shared by all tests through static calls, and service_name_of
 * takes the short name out of a service type URN. scpd and variable build the test documents.
 */
#include "tolvex_protocol/dlna/description.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace protocol {
namespace {

// Wraps the body in an scpd root in the service-1-0 namespace, with an XML declaration.
std::string scpd(const std::string& body) {
  return "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">" + body + "</scpd>";
}

// send defaults to sendEvents="no"; passing an empty string leaves the attribute out, which is
// what the no sendEvents case relies on.
std::string variable(const std::string& name, const std::string& type, const std::string& extra = "",
                     const std::string& send = " sendEvents=\"no\"") {
  return "<stateVariable" + send + "><name>" + name + "</name><dataType>" + type + "</dataType>" + extra +
         "</stateVariable>";
}

// Names must match exactly: case, width and trailing spaces all count, and each accepted name
// reads back the same through to_text.
TEST(DataTypeTest, AcceptsExactlyTheSixTypes) {
  for (const char* text : {"boolean", "i2", "ui2", "i4", "ui4", "string"}) {
    EXPECT_EQ(to_text(to_data_type(text)), text);
  }
  for (const char* text : {"float", "r8", "UI4", "", "string "}) {
    EXPECT_THROW(to_data_type(text), std::runtime_error) << text;
  }
}

// Each test starts with an empty StateList.
class BuildActionTest : public ::testing::Test {
 protected:
  StateList states;
};

TEST_F(BuildActionTest, VariablesTakeTheirDeclaredStartValues) {
  build_action(states, "urn:test:service:Vars:1", "Vars",
               scpd("<serviceStateTable>" + variable("Count", "ui4", "", " sendEvents=\"yes\"") +
                    variable("Name", "string") + variable("Empty", "string", "<defaultValue/>") +
                    variable("Mode", "string",
                             "<defaultValue>1</defaultValue><allowedValueList><allowedValue>1</allowedValue>"
                             "<allowedValue>NOT_IMPLEMENTED</allowedValue></allowedValueList>") +
                    variable("Level", "ui2", "<allowedValueRange><minimum>0</minimum><maximum>100</maximum>"
                                             "<step>1</step></allowedValueRange>",
                             " sendEvents=\"YES\"") +
                    "</serviceStateTable>"));

  // A ui4 with no default starts at integer 0, while both a missing and an empty defaultValue give
  // a string the value "".
  EXPECT_EQ(states.at("Count").value, StateValue(0LL));
  EXPECT_EQ(to_text(states.at("Count").value), "0");
  EXPECT_TRUE(states.at("Count").sendEvents);
  EXPECT_EQ(states.at("Count").service, "Vars");
  EXPECT_EQ(states.at("Name").value, StateValue(std::string()));
  EXPECT_EQ(states.at("Empty").value, StateValue(std::string()));
  // Mode declares the default 1 yet starts as NOT_IMPLEMENTED, a value its allowed list holds.
  EXPECT_EQ(states.at("Mode").value, StateValue(std::string("NOT_IMPLEMENTED")));
  EXPECT_EQ(*states.at("Mode").allowedValueList, (std::vector<std::string>{"1", "NOT_IMPLEMENTED"}));
  EXPECT_EQ(states.at("Level").minimum, 0);
  EXPECT_EQ(states.at("Level").maximum, 100);
  // sendEvents is case-sensitive: YES reads as false.
  EXPECT_FALSE(states.at("Level").sendEvents);
}

TEST_F(BuildActionTest, ArgumentsSplitByDirectionInDeclarationOrder) {
  build_action(states, "urn:test:service:Acts:1", "Acts",
               scpd("<actionList><action><name>Do</name><argumentList>"
                    "<argument><name>A</name><direction>in</direction><relatedStateVariable>X</relatedStateVariable></argument>"
                    "<argument><name>B</name><direction>out</direction><relatedStateVariable>Y</relatedStateVariable></argument>"
                    "<argument><name>C</name><direction>IN</direction><relatedStateVariable>X</relatedStateVariable></argument>"
                    "<argument><name>D</name><direction>in</direction><relatedStateVariable>Y</relatedStateVariable></argument>"
                    "</argumentList></action><action><name>Bare</name></action></actionList>"));

  const Service& service = *Service::get("Acts");
  EXPECT_EQ(service.namespace_, "urn:test:service:Acts:1");
  const Action& action = service.actions.at("Do");
  // Only the exact direction "in" counts as input, so C with IN lands among the outputs; each list
  // keeps declaration order.
  ASSERT_EQ(action.input.size(), 2u);
  EXPECT_EQ(action.input[0].name, "A");
  EXPECT_EQ(action.input[1].name, "D");
  EXPECT_EQ(action.input[1].state, "Y");
  ASSERT_EQ(action.output.size(), 2u);
  EXPECT_EQ(action.output[0].name, "B");
  EXPECT_EQ(action.output[1].name, "C");
  // An action without an argumentList has no inputs.
  EXPECT_TRUE(service.actions.at("Bare").input.empty());
}

TEST_F(BuildActionTest, MalformedDescriptionsFailAndChangeNothing) {
  // One valid load first, so the test can show that failed loads leave it untouched.
  build_action(states, "urn:test:service:Ok:1", "Ok", scpd("<serviceStateTable>" + variable("Kept", "string") + "</serviceStateTable>"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"float type", scpd(variable("V", "float"))},
      {"no sendEvents", scpd(variable("V", "string", "", ""))},
      {"no name", scpd("<stateVariable sendEvents=\"no\"><dataType>string</dataType></stateVariable>")},
      {"no dataType", scpd("<stateVariable sendEvents=\"no\"><name>V</name></stateVariable>")},
      {"bad range", scpd(variable("V", "ui2", "<allowedValueRange><minimum>low</minimum><maximum>9</maximum></allowedValueRange>"))},
      {"no direction", scpd("<action><name>A</name><argumentList><argument><name>x</name>"
                            "<relatedStateVariable>V</relatedStateVariable></argument></argumentList></action>")},
      {"no related variable", scpd("<action><name>A</name><argumentList><argument><name>x</name>"
                                   "<direction>in</direction></argument></argumentList></action>")},
      {"not XML", "<scpd"},
  };
  for (const auto& [what, xml] : cases) {
    EXPECT_ANY_THROW(build_action(states, "urn:test:service:Bad:1", "Bad", xml)) << what;
  }
  // Every malformed description throws, and the StateList still holds only Kept.
  EXPECT_EQ(states.size(), 1u);
  EXPECT_TRUE(states.contains("Kept"));
}

TEST_F(BuildActionTest, VariableSharedBetweenServicesBelongsToTheLastLoaded) {
  build_action(states, "urn:test:service:First:1", "First", scpd(variable("LastChange", "string")));
  build_action(states, "urn:test:service:Second:1", "Second", scpd(variable("LastChange", "string")));
  // A variable with the same name is stored once, and the later load overwrites its service.
  EXPECT_EQ(states.size(), 1u);
  EXPECT_EQ(states.at("LastChange").service, "Second");
}

TEST(ServiceRegistryTest, UnknownNameGivesANewEmptyServiceEachTime) {
  const auto first = Service::get("NeverRegistered");
  EXPECT_EQ(first->name, "NeverRegistered");
  EXPECT_EQ(first->namespace_, "");
  EXPECT_TRUE(first->actions.empty());
  // A name never built yields a new empty service on every call, so get does not register it.
  EXPECT_NE(Service::get("NeverRegistered"), first);
}

TEST(ServiceRegistryTest, BuildReplacesAnEarlierRegistration) {
  Service::build("Replaced", "urn:a", {{"Old", Action{"Old", {}, {}}}});
  const auto before = Service::get("Replaced");
  // Building again under the same name replaces the earlier service instead of merging their
  // actions.
  Service::build("Replaced", "urn:b", {{"New", Action{"New", {}, {}}}});
  const auto service = Service::get("Replaced");
  EXPECT_EQ(service->namespace_, "urn:b");
  EXPECT_FALSE(service->actions.contains("Old"));
  EXPECT_TRUE(service->actions.contains("New"));
  // One handed out before stays whole for the request that holds it.
  EXPECT_EQ(before->namespace_, "urn:a");
  EXPECT_TRUE(before->actions.contains("Old"));
}

TEST(ServiceNameTest, TakesTheFourthField) {
  // Takes the fourth colon-separated field; a URN with fewer fields throws.
  EXPECT_EQ(service_name_of("urn:schemas-upnp-org:service:AVTransport:1"), "AVTransport");
  EXPECT_EQ(service_name_of("urn:a:b:Name"), "Name");
  EXPECT_THROW(service_name_of("urn:a:b"), std::runtime_error);
}

}  // namespace
}  // namespace protocol
