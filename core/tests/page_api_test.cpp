// The page's command client (ui/src/api.ts) names exactly the commands of the route table.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "lib/routes.hpp"
#include "support/test_support.hpp"

namespace {

// The member names of `export interface <name> { ... }` in TypeScript source: identifiers or
// quoted names directly inside the body that are followed by ":" or "?:". Members of nested
// types, comments and string contents are skipped.
std::vector<std::string> interface_keys(const std::string& src, const std::string& name) {
    // The declaration has to match this text exactly, spaces included; if it does not, the result
    // is empty, which the caller treats as an error.
    const std::string head = "export interface " + name + " {";
    auto start = src.find(head);
    if (start == std::string::npos) return {};
    std::vector<std::string> keys;
    // The scan starts just after the opening brace, so depth 1 is the body itself, and the brace
    // that takes it to 0 ends the loop.
    int depth = 1;
    bool expecting = true;  // at the start of a member of the body
    for (std::size_t i = start + head.size(); i < src.size() && depth > 0;) {
        char c = src[i];
        if (src.compare(i, 2, "//") == 0) {
            // Stops on the newline, not after it, so that the code below still sees it as the end
            // of a member.
            i = src.find('\n', i);
            if (i == std::string::npos) break;
            continue;
        }
        if (src.compare(i, 2, "/*") == 0) {
            i = src.find("*/", i + 2);
            if (i == std::string::npos) break;
            i += 2;
            continue;
        }
        std::string word;
        std::size_t end = i;
        if (c == '\'' || c == '"' || c == '`') {
            // A backslash skips two characters, so an escaped quote does not end the string.
            end = i + 1;
            while (end < src.size() && src[end] != c) end += src[end] == '\\' ? 2 : 1;
            word = src.substr(i + 1, end - i - 1);
            ++end;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
            while (end < src.size() &&
                   (std::isalnum(static_cast<unsigned char>(src[end])) || src[end] == '_' || src[end] == '$'))
                ++end;
            word = src.substr(i, end - i);
        }
        if (end != i) {
            // Only the first word of a member can be its name. Later words at this depth, such as
            // the type Workspace, are passed over until a separator comes.
            if (depth == 1 && expecting) {
                std::size_t k = end;
                while (k < src.size() && std::isspace(static_cast<unsigned char>(src[k]))) ++k;
                if (k < src.size() && src[k] == '?') ++k;
                if (k < src.size() && src[k] == ':') keys.push_back(word);
                expecting = false;
            }
            // Steps over the whole word or string, so brackets and colons inside quotes, as in
            // 'a:b', never reach the depth count.
            i = end;
            continue;
        }
        if (c == '{' || c == '(' || c == '[' || c == '<') ++depth;
        // The ">" of an arrow closes nothing. If it counted, "=> void" in fn_like would drop the
        // depth from 2 to 1, and the "result" after the semicolon would be taken for a member.
        if (c == '}' || c == ')' || c == ']' || (c == '>' && src[i - 1] != '=')) --depth;
        // Tested after the depth is updated, so a closing brace that returns to the body also
        // allows a new member.
        if (depth == 1 && (c == ';' || c == ',' || c == '\n' || c == '}')) expecting = true;
        ++i;
    }
    return keys;
}

// Joins the names in sorted order for the failure messages, with no comma before the first.
std::string listed(const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

TEST(PageApi, DeclaresExactlyTheCommandsOfTheRouteTable) {
    const std::string src = quor_test::read_text(std::string(QUOR_UI_SOURCE_DIR) + "/api.ts");
    const auto keys = interface_keys(src, "Commands");
    // Stops here, as otherwise a renamed interface would be reported as one long list of missing
    // commands.
    ASSERT_FALSE(keys.empty()) << "no `export interface Commands {` with members in api.ts";

    std::set<std::string> page;
    // The set would swallow a repeated name, so the result of insert is checked to report it.
    for (const auto& k : keys) EXPECT_TRUE(page.insert(k).second) << "declared twice: " << k;
    std::set<std::string> core;
    for (const auto& r : quor_lib::commands::routes()) core.emplace(r.name);

    // Compared in both directions, so a failure tells which side has to change.
    std::set<std::string> missing, unknown;
    for (const auto& n : core)
        if (!page.count(n)) missing.insert(n);
    for (const auto& n : page)
        if (!core.count(n)) unknown.insert(n);
    EXPECT_TRUE(missing.empty()) << "commands of the core that api.ts lacks: " << listed(missing);
    EXPECT_TRUE(unknown.empty()) << "names in api.ts that the core does not route: " << listed(unknown);
}

TEST(PageApi, ReadsOnlyTheTopLevelMembersOfAnInterface) {
    // Each member carries a trap: a commented-out name, a quoted optional name, nested members,
    // generics, an arrow function, a string with a colon, and a last member without a separator.
    // The interfaces before and after must add nothing.
    const std::string src = R"ts(
export interface Other { nope: { args: None } }
export interface Commands {
  // a_comment: { args: None };
  plain: { args: None; result: Workspace };
  'quoted_name'?: { args: { inner: string; deeper: { no: number } }; result: Map<string, { x: 1 }> };
  /* hidden: 1 */ fn_like: { args: (a: { b: string }) => void; result: 'a:b' };
  last: { args: None; result: () => null }
}
export interface After { not_me: string }
)ts";
    EXPECT_EQ(interface_keys(src, "Commands"), (std::vector<std::string>{"plain", "quoted_name", "fn_like", "last"}));
}
