// Shell-completion scripts made from the command tree (hidden commands left
// out), and the completion command that prints them. The scripts need no
// help from the program at completion time: the tree is written into them.
#include <fmt/core.h>

#include <algorithm>
#include <ostream>

#include "cmd/command.h"

namespace quorvex::cmd {

namespace {

struct FlagInfo {
  std::string name;
  char shorthand;
  bool takes_value;
  std::string usage;
};

struct Node {
  std::string path;
  std::vector<std::pair<std::string, std::string>> children;  // name, short text
  std::vector<FlagInfo> flags;
};

// Walks the tree depth-first and appends each node before its children, so the root's node comes
// first. A hidden child is skipped together with its whole subtree, because collect is never
// called on it. A node's flags are its own plus the persistent flags inherited from above, merged
// into one list.
void collect(const Command& cmd, std::vector<Node>& out) {
  Node n;
  n.path = cmd.CommandPath();
  std::vector<const Command*> kids;
  for (const auto& c : cmd.Commands()) {
    if (!c->hidden) kids.push_back(c.get());
  }
  // Sorting by name makes the scripts depend only on the tree's shape, not on the order of
  // AddCommand calls, and gives the shells their suggestions in alphabetical order.
  std::sort(kids.begin(), kids.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  std::vector<const Flag*> flags;
  for (const auto& f : cmd.LocalFlags()) flags.push_back(f.get());
  for (const Flag* f : cmd.InheritedFlags()) flags.push_back(f);
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  // takes_value is true for string and int flags. The scripts use it to treat the word after such
  // a flag as its value rather than as a subcommand.
  for (const Flag* f : flags) n.flags.push_back({f->name, f->shorthand, f->type != FlagType::kBool, f->usage});
  for (const Command* c : kids) n.children.emplace_back(c->Name(), c->short_text);
  out.push_back(std::move(n));
  for (const Command* c : kids) collect(*c, out);
}

std::vector<Node> nodes(const Command& root) {
  std::vector<Node> out;
  collect(root, out);
  return out;
}

// 'text' for POSIX shells and zsh.
std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// 'text' for fish, where \ and ' are escaped inside single quotes.
std::string fishQuote(std::string_view s) {
  // Each backslash and quote gets a backslash in front. For example, a\b'c becomes 'a\\b\'c'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// "-p --port" style words of a node's flags; only those taking a value when
// values_only is set.
std::vector<std::string> flagWords(const Node& n, bool values_only) {
  // Each flag gives its long form first, then its shorthand if it has one. A flag port with
  // shorthand p yields "--port" and "-p".
  std::vector<std::string> words;
  for (const auto& f : n.flags) {
    if (values_only && !f.takes_value) continue;
    words.push_back("--" + f.name);
    if (f.shorthand != 0) words.push_back(std::string("-") + f.shorthand);
  }
  return words;
}

// Joins the words with single blanks; an empty list gives an empty string.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// One shell case statement over the command paths.
template <class Body>
std::string shCase(const std::vector<Node>& ns, std::string_view indent, Body body) {
  std::string out;
  for (const auto& n : ns) {
    std::string b = body(n);
    if (b.empty()) continue;
    // With the zsh indent "    (", the line reads "(path) ..." which is zsh's case pattern form
    // with a leading parenthesis.
    out += fmt::format("{}{}) {} ;;\n", indent, shQuote(n.path), b);
  }
  return out;
}

}  // namespace

// Emits three lookup functions keyed by command path (children, all flags, flags taking a value),
// then the completer that uses them.
std::string BashCompletion(const Command& root) {
  const auto ns = nodes(root);
  const std::string name = root.Name();
  // The joined list is quoted as one word, so the shell function echoes every name on one line. An
  // empty list gives "" so the arm is dropped.
  auto echoWords = [](std::vector<std::string> words) { return words.empty() ? "" : "echo " + shQuote(join(words)); };
  std::string s = fmt::format("# bash completion for {0}\n# Load with: source <({0} completion bash)\n\n", name);
  s += fmt::format("__{}_children() {{\n    case \"$1\" in\n", name);
  s += shCase(ns, "        ", [&](const Node& n) {
    std::vector<std::string> words;
    for (const auto& c : n.children) words.push_back(c.first);
    return echoWords(words);
  });
  s += "    esac\n}\n\n";
  s += fmt::format("__{}_flags() {{\n    case \"$1\" in\n", name);
  s += shCase(ns, "        ", [&](const Node& n) { return echoWords(flagWords(n, false)); });
  s += "    esac\n}\n\n";
  s += fmt::format("__{}_value_flags() {{\n    case \"$1\" in\n", name);
  s += shCase(ns, "        ", [&](const Node& n) { return echoWords(flagWords(n, true)); });
  s += "    esac\n}\n\n";
  // In the format, {0} is the program name and {1} is its quoted form, the starting command path;
  // doubled braces are literal braces. The completer splits the line up to the cursor. If the line
  // does not end in a blank, the last word is the partial word being completed. Walking from word
  // 1, a value-taking flag skips its next word, and the first word that is not a child stops
  // descent. A "--" ends completion. If the cursor sits on a flag's value, it offers nothing.
  s += fmt::format(R"SH(__{0}_has() {{
    local w
    for w in $1; do
        [[ "$w" == "$2" ]] && return 0
    done
    return 1
}}

_{0}() {{
    local line="${{COMP_LINE:0:COMP_POINT}}" cur="" cmdpath={1} w
    local -i i skip=0 descend=1
    local -a words
    read -ra words <<< "$line"
    if [[ "$line" != *[[:space:]] && ${{#words[@]}} -gt 0 ]]; then
        cur="${{words[${{#words[@]}}-1]}}"
        unset 'words[${{#words[@]}}-1]'
    fi
    COMPREPLY=()
    for ((i = 1; i < ${{#words[@]}}; i++)); do
        w="${{words[i]}}"
        if ((skip)); then
            skip=0
            continue
        fi
        [[ "$w" == "--" ]] && return 0
        if [[ "$w" == -* ]]; then
            __{0}_has "$(__{0}_value_flags "$cmdpath")" "$w" && skip=1
            continue
        fi
        ((descend)) || continue
        if __{0}_has "$(__{0}_children "$cmdpath")" "$w"; then
            cmdpath="$cmdpath $w"
        else
            descend=0
        fi
    done
    ((skip)) && return 0
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$(__{0}_flags "$cmdpath")" -- "$cur"))
    elif ((descend)); then
        COMPREPLY=($(compgen -W "$(__{0}_children "$cmdpath")" -- "$cur"))
    fi
}}

complete -F _{0} {0}
)SH",
                   name, shQuote(name));
  return s;
}

std::string ZshCompletion(const Command& root) {
  const auto ns = nodes(root);
  const std::string name = root.Name();
  // Builds a zsh array assignment from items that are already quoted, separated by single blanks.
  auto replyOf = [](const std::vector<std::string>& items) {
    std::string out = "reply=(";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
    return out + ")";
  };
  std::string s = fmt::format("#compdef {0}\n# zsh completion for {0}\n# Load with: source <({0} completion zsh)\n\n", name);
  s += fmt::format("__{}_children() {{\n  reply=()\n  case $1 in\n", name);
  s += shCase(ns, "    (", [&](const Node& n) -> std::string {
    if (n.children.empty()) return "";
    std::vector<std::string> items;
    // The "name:text" pairs are what _describe expects: the text before the colon is inserted and
    // the rest is shown as a description.
    for (const auto& [child, text] : n.children) items.push_back(shQuote(child + ":" + text));
    return replyOf(items);
  });
  s += "  esac\n}\n\n";
  s += fmt::format("__{}_flags() {{\n  reply=()\n  case $1 in\n", name);
  s += shCase(ns, "    (", [&](const Node& n) -> std::string {
    std::vector<std::string> items;
    for (const auto& f : n.flags) {
      // Each flag form carries the flag's usage text as its description, the shorthand included.
      items.push_back(shQuote("--" + f.name + ":" + f.usage));
      if (f.shorthand != 0) items.push_back(shQuote(std::string("-") + f.shorthand + ":" + f.usage));
    }
    return items.empty() ? "" : replyOf(items);
  });
  s += "  esac\n}\n\n";
  s += fmt::format("__{}_value_flags() {{\n  reply=()\n  case $1 in\n", name);
  s += shCase(ns, "    (", [&](const Node& n) -> std::string {
    auto words = flagWords(n, true);
    return words.empty() ? "" : replyOf(words);
  });
  s += "  esac\n}\n\n";
  // The loop starts at 2 because zsh's words array is 1-based with the program name at 1; CURRENT
  // is the word under the cursor. names=(${reply%%:*}) strips the descriptions before the
  // exact-match lookup (Ie). At the end, the funcstack test runs the completer directly when the
  // file is autoloaded as _name, and otherwise registers it with compdef.
  s += fmt::format(R"SH(_{0}() {{
  local cmdpath={1} w
  local -i i skip=0 descend=1
  local -a reply names
  for ((i = 2; i < CURRENT; i++)); do
    w=${{words[i]}}
    if (( skip )); then
      skip=0
      continue
    fi
    [[ $w == -- ]] && return 1
    if [[ $w == -* ]]; then
      __{0}_value_flags $cmdpath
      (( ${{reply[(Ie)$w]}} )) && skip=1
      continue
    fi
    (( descend )) || continue
    __{0}_children $cmdpath
    names=(${{reply%%:*}})
    if (( ${{names[(Ie)$w]}} )); then
      cmdpath="$cmdpath $w"
    else
      descend=0
    fi
  done
  (( skip )) && return 1
  if [[ ${{words[CURRENT]}} == -* ]]; then
    __{0}_flags $cmdpath
    _describe -t flags 'flag' reply
  elif (( descend )); then
    __{0}_children $cmdpath
    _describe -t commands 'command' reply
  fi
}}

if [[ $funcstack[1] == _{0} ]]; then
  _{0} "$@"
else
  compdef _{0} {0}
fi
)SH",
                   name, shQuote(name));
  return s;
}

// Only children and value_flags become lookup functions. Every flag is declared directly through
// complete -s/-l, gated by the command path it belongs to.
std::string FishCompletion(const Command& root) {
  const auto ns = nodes(root);
  const std::string name = root.Name();
  std::string s = fmt::format("# fish completion for {0}\n# Load with: {0} completion fish | source\n\n", name);
  // words_of is called once for each node, and nodes with nothing to print get no case. printf
  // prints one word per line, so fish's command substitution sees a list.
  auto switchOf = [&](std::string_view fn, auto words_of) {
    std::string out = fmt::format("function __{}_{}\n    switch $argv[1]\n", name, fn);
    for (const auto& n : ns) {
      std::vector<std::string> words = words_of(n);
      if (words.empty()) continue;
      out += fmt::format("        case {}\n            printf '%s\\n' {}\n", fishQuote(n.path), join(words));
    }
    return out + "    end\nend\n\n";
  };
  s += switchOf("children", [](const Node& n) {
    std::vector<std::string> words;
    for (const auto& c : n.children) words.push_back(c.first);
    return words;
  });
  s += switchOf("value_flags", [](const Node& n) { return flagWords(n, true); });
  // __state repeats the bash walk. It prints the command path and then 1 or 0 for whether a
  // subcommand may still follow. A "--" stops descent instead of ending completion.
  s += fmt::format(R"SH(# The command path the words before the cursor name, then 1 while a
# subcommand may still follow, else 0.
function __{0}_state
    set -l toks (commandline -opc)
    set -e toks[1]
    set -l p {0}
    set -l skip 0
    set -l descend 1
    for t in $toks
        if test $skip -eq 1
            set skip 0
            continue
        end
        if test "$t" = --
            set descend 0
            break
        end
        if string match -q -- '-*' $t
            if contains -- $t (__{0}_value_flags $p)
                set skip 1
            end
            continue
        end
        if test $descend -eq 1; and contains -- $t (__{0}_children $p)
            set p "$p $t"
        else
            set descend 0
        end
    end
    echo $p
    echo $descend
end

# True at that command path; with a second argument, only while a
# subcommand may still follow.
function __{0}_at
    set -l s (__{0}_state)
    test "$s[1]" = "$argv[1]"; or return 1
    test (count $argv) -lt 2; or test "$s[2]" = 1
end

complete -c {0} -f
)SH",
                   name);
  for (const auto& n : ns) {
    for (const auto& [child, text] : n.children) {
      // The second argument "cmd" makes __at offer the child only while descent is still possible.
      // After a positional argument, no subcommand is suggested.
      s += fmt::format("complete -c {} -n \"__{}_at '{}' cmd\" -a {} -d {}\n", name, name, n.path, child,
                       fishQuote(text));
    }
    for (const auto& f : n.flags) {
      std::string line = fmt::format("complete -c {} -n \"__{}_at '{}'\"", name, name, n.path);
      if (f.shorthand != 0) line += fmt::format(" -s {}", f.shorthand);
      line += fmt::format(" -l {}", f.name);
      // -x makes the flag require a value and turns off file suggestions for that value.
      if (f.takes_value) line += " -x";
      line += fmt::format(" -d {}\n", fishQuote(f.usage));
      s += line;
    }
  }
  return s;
}

// Adds one completion command with children bash, fish and zsh. Each action builds its script from
// self.Root() when it runs, so the script covers every visible command in the tree at that time,
// completion included.
void AddCompletionCommand(Command& root) {
  const std::string name = root.Name();
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      fmt::format("Generate the autocompletion script for {} for the specified shell.\n"
                  "See each sub-command's help for how to load the generated script.",
                  name));
  struct Shell {
    const char* name;
    std::string (*script)(const Command&);
    std::string how;
  };
  const Shell shells[] = {
      {"bash", BashCompletion,
       fmt::format("To load completions in your current shell session:\n\n\tsource <({0} completion bash)\n\n"
                   "To load completions for every new session, run once:\n\n"
                   "\t{0} completion bash > /etc/bash_completion.d/{0}\n",
                   name)},
      {"fish", FishCompletion,
       fmt::format("To load completions in your current shell session:\n\n\t{0} completion fish | source\n\n"
                   "To load completions for every new session, run once:\n\n"
                   "\t{0} completion fish > ~/.config/fish/completions/{0}.fish\n",
                   name)},
      {"zsh", ZshCompletion,
       fmt::format("To load completions in your current shell session:\n\n\tsource <({0} completion zsh)\n\n"
                   "To load completions for every new session, run once:\n\n"
                   "\t{0} completion zsh > \"${{fpath[1]}}/_{0}\"\n",
                   name)},
  };
  for (const Shell& sh : shells) {
    auto c = std::make_unique<Command>(
        sh.name, fmt::format("Generate the autocompletion script for {}", sh.name),
        fmt::format("Generate the autocompletion script for the {} shell.\n\n{}", sh.name, sh.how));
    // The script function pointer is captured by value; the positional arguments are ignored, and
    // a default Status is returned.
    c->action = [script = sh.script](Command& self, const std::vector<std::string>&) -> platform::Status {
      self.Out() << script(self.Root());
      // Flushing makes sure the whole script has been handed to the stream before the action
      // returns.
      self.Out().flush();
      return {};
    };
    completion->AddCommand(std::move(c));
  }
  root.AddCommand(std::move(completion));
}

}  // namespace quorvex::cmd
