// The template language of chat layouts: small templates with their exact output, and the
// constructs outside the subset, which fail instead of rendering something else.
#include <gtest/gtest.h>

#include "Platform/Tokenizers/ChatTemplate.h"
#include "Platform/Tokenizers/TokenizerError.h"
#include "tests/Support/ThrownError.h"

using platform::tokenizers::ChatTemplate;
using platform::tokenizers::TokenizerError;
using platform::tokenizers::TokenizerErrorKind;

namespace {

using Messages = std::vector<std::map<std::string, std::string>>;

// Parses and renders in one call, so an error from either stage leaves through the same place,
// which the failing cases rely on. The two special tokens are fixed, so a template's output
// depends only on the source, the messages and the flag.
std::string render(const std::string& source, const Messages& messages, bool addGenerationPrompt = false) {
  return ChatTemplate(source).render({messages, addGenerationPrompt, {{"bos_token", "<s>"}, {"eos_token", "</s>"}}});
}

// Two turns are the fewest that tell first from last in a loop and show the effect of reversing.
// There is no system turn, so a branch testing for one is not taken.
const Messages twoTurns = {{{"role", "user"}, {"content", "Hi"}}, {{"role", "assistant"}, {"content", "Hello"}}};

}  // namespace

TEST(ChatTemplate, RendersTheLanguageSubset) {
  struct Case {
    const char* name;
    std::string source;
    // An empty list is falsy and has length 0. That drives the for-else case, and the
    // short-circuit case, where messages[5] would be out of range if it were evaluated.
    Messages messages;
    bool addGenerationPrompt;
    // Compared as a whole, white space included. Booleans print as True and False, so "loop data"
    // gives 0, 1, True, False, 2 for the first turn and 1, 2, False, True, 2 for the second.
    std::string expected;
  };
  // In the block case, the line feed after a tag and the blanks before a tag on its own line go,
  // while "  U Hi" keeps its two spaces because text stands on that line; the assistant turn adds
  // nothing. In the reversed case, (2 - 1) - 0 gives 1 with "a" of assistant, then 0 with "u" of
  // user. The filter case joins 2, "1-2", "t", "d", "a" and "b" into "21-2tdab".
  const Case cases[] = {
      {"plain output and special tokens",
       "{{ bos_token }}{% for m in messages %}[{{ m.role }}:{{ m.content }}]{% endfor %}{{ eos_token }}", twoTurns,
       false, "<s>[user:Hi][assistant:Hello]</s>"},
      {"a block's line feed and indentation go",
       "{% for m in messages %}\n    {% if m.role == 'user' %}\n  U {{ m.content }}\n    {% endif %}\n{% endfor %}",
       twoTurns, false, "  U Hi\n"},
      {"dashes trim white space on their side", "a  \n{%- if true -%}\n  b  \n{%- endif %} c", {}, false, "ab c"},
      {"plus signs keep indentation and line feed", "x\n  {%+ if true +%}\ny{% endif %}", {}, false, "x\n  \ny"},
      {"comments vanish", "x{# a note #}y", {}, false, "xy"},
      {"elif and else",
       "{% for m in messages %}{% if m.role == 'system' %}S{% elif m.role == 'user' %}U{% else %}O{% endif %}{% endfor "
       "%}",
       twoTurns, false, "UO"},
      {"loop data",
       "{% for m in messages %}{{ loop.index0 }}{{ loop.index }}{{ loop.first }}{{ loop.last }}{{ loop.length }};{% "
       "endfor %}",
       twoTurns, false, "01TrueFalse2;12FalseTrue2;"},
      {"reversed list and length arithmetic",
       "{% for m in messages[::-1] %}{{ (messages|length - 1) - loop.index0 }}{{ m.role[0] }}{% endfor %}", twoTurns,
       false, "1a0u"},
      {"namespace outlives the loop",
       "{% set ns = namespace(n=0, last='') %}{% for m in messages %}{% set ns.n = ns.n + 1 %}{% set ns.last = "
       "m.content %}{% endfor %}{{ ns.n }}{{ ns.last }}",
       twoTurns, false, "2Hello"},
      {"plain set stays inside the loop",
       "{% set x = 'out' %}{% for m in messages %}{% set x = 'in' %}{% endfor %}{{ x }}", twoTurns, false, "out"},
      {"tests",
       "{{ messages is defined }}{{ nothing is defined }}{{ none is none }}{{ 'a' is string }}{{ 3 is not string }}{{ "
       "false is false }}",
       {},
       false,
       "TrueFalseTrueTrueTrueTrue"},
      {"missing keys are undefined", "{% for m in messages %}{{ m.reasoning is defined }}{{ m.reasoning }}{% endfor %}",
       twoTurns, false, "FalseFalse"},
      {"undefined is an empty sequence",
       "{{ tools|length }}{{ 'x' in tools }}{% for t in tools %}t{% endfor %}",
       {},
       false,
       "0False"},
      {"string methods",
       "{{ '<think>\\nR\\n</think>\\n\\nA'.split('</think>')[-1].lstrip('\\n') }}|{{ ' x '.strip() }}|{{ "
       "'abc'.startswith('ab') }}"
       "{{ 'abc'.endswith('bc') }}|{{ 'a-b'.replace('-', '+') }}|{{ 'Ab'.upper() }}{{ 'Ab'.lower() }}|{{ "
       "'xxyxx'.strip('x') }}",
       {},
       false,
       "A|x|TrueTrue|a+b|ABab|y"},
      {"in, not in, and, or, not",
       "{{ 'b' in 'abc' }}{{ 'user' in ['user'] }}{{ 'z' not in 'abc' }}{{ not (true and false) }}{{ false or 'x' }}",
       {},
       false,
       "TrueTrueTrueTruex"},
      {"short circuit guards an index", "{{ messages|length == 0 or messages[5].role }}", {}, false, "True"},
      {"filters",
       "{{ messages|length }}{{ [1, 2]|join('-') }}{{ '  t  '|trim }}{{ nothing|default('d') }}{{ ['a', 'b']|first "
       "}}{{ ['a', 'b']|last }}",
       twoTurns, false, "21-2tdab"},
      {"tojson",
       "{{ {'name': 'f', 'args': [1, true, none, 'q\"']}|tojson }}",
       {},
       false,
       "{\"name\": \"f\", \"args\": [1, true, null, \"q\\\"\"]}"},
      {"conditional expression and concatenation", "{{ 'yes' if messages else 'no' }}{{ 1 ~ 'a' }}{{ 'a' + 'b' }}",
       twoTurns, false, "yes1aab"},
      {"generation prompt flag", "{% if add_generation_prompt %}<gen>{% endif %}", {}, true, "<gen>"},
      {"for with else", "{% for m in messages %}x{% else %}empty{% endfor %}", {}, false, "empty"},
      {"macros with defaults and keywords",
       "{% macro turn(role, text, close='.') %}<{{ role }}>{{ text }}{{ close }}{% endmacro %}"
       "{% for m in messages %}{{ turn(m.role, m.content) }}{{ turn(m.role, text='x', close='!') }}{% endfor %}",
       twoTurns, false, "<user>Hi.<user>x!<assistant>Hello.<assistant>x!"},
      {"escapes in literals", "{{ 'a\\tb\\n' }}{{ \"it's\" }}", {}, false, "a\tb\nit's"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.source, c.messages, c.addGenerationPrompt), c.expected) << c.name;
}

// Failure has to be an error of one kind, whatever the cause: bad syntax, an unknown name, a type
// mismatch, or the template itself refusing through raise_exception.
TEST(ChatTemplate, ConstructsOutsideTheSubsetFail) {
  // The recursive macro needs a depth limit in the renderer; without one it would exhaust the
  // stack and take the test process down instead of throwing. Unclosed blocks and literals are
  // here so that broken input is not rendered as plain text.
  const std::string sources[] = {
      "{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}",  // endless recursion
      "{% set x %}block{% endset %}",                     // block assignment
      "{{ messages|map(attribute='role') }}",             // unknown filter
      "{{ strftime_now('%Y') }}",                         // unknown function
      "{% if true %}never closed",                        // unclosed block
      "{{ 'unterminated }}",                              // unclosed literal
      "{{ raise_exception('no system role') }}",          // the template refusing
      "{{ 1 + 'a' }}",                                    // mixed arithmetic
  };
  for (const auto& source : sources) {
    // Construction and rendering both happen inside the lambda, so the case passes whichever of
    // them throws. The source is printed on a mismatch because these cases have no names.
    EXPECT_EQ(testsupport::thrownKind<TokenizerError>([&] { render(source, twoTurns); }),
              TokenizerErrorKind::unsupportedChatTemplate)
        << source;
  }
}
