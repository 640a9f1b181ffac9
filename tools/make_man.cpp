// make_man TOOL OUTPUT: writes the manual page of TOOL, made from the usage
// text that `TOOL --help` prints, so that the page and the program cannot
// list different options.
//
// The usage text, as the program prints it (the tool on stderr with exit
// status 1, the exporter on stdout with status 0):
//   usage: NAME [options]
//   One-line purpose.
//   \t--opt arg        Description...
//   \t                  continued description
// An option line holds the option and its argument in an 18-character
// column after the tab, then the description; a continuation line holds
// blanks in that column. The version comes from `TOOL --version`.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kOptionColumn = 18;

struct Option {
  std::string name;     // "--bem"
  std::string argument; // "name", or empty
  std::string text;     // the description, continuation lines joined
};

struct Usage {
  std::string purpose;
  std::vector<Option> options;
};

// The program's standard output and error, together, and exit status for
// one argument.
bool run(const std::string& tool, const char* arg, std::string& err, int& status) {
  int fds[2];
  if (pipe(fds) != 0)
    return false;
  const pid_t pid = fork();
  if (pid < 0)
    return false;
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execl(tool.c_str(), tool.c_str(), arg, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    err.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus))
    return false;
  status = WEXITSTATUS(wstatus);
  return true;
}

std::string trim(const std::string& s) {
  const std::size_t b = s.find_first_not_of(' ');
  const std::size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// False when the text does not have the expected shape.
bool parse(const std::string& text, Usage& usage) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line.rfind("usage: ", 0) != 0)
    return false;
  if (!std::getline(in, usage.purpose))
    return false;
  while (std::getline(in, line)) {
    if (line.empty())
      continue;
    if (line[0] != '\t' || line.size() <= 1 + kOptionColumn)
      return false;
    const std::string column = line.substr(1, kOptionColumn);
    const std::string text = line.substr(1 + kOptionColumn);
    if (trim(column).empty()) {
      if (usage.options.empty())
        return false;
      usage.options.back().text += ' ' + trim(text);
      continue;
    }
    const std::string head = trim(column);
    const std::size_t blank = head.find(' ');
    Option o;
    o.name = head.substr(0, blank);
    o.argument = blank == std::string::npos ? "" : trim(head.substr(blank));
    o.text = trim(text);
    if (o.name.rfind("--", 0) != 0)
      return false;
    usage.options.push_back(o);
  }
  return !usage.options.empty();
}

// Text safe inside a roff line: backslashes and minus signs escaped, and no
// control character at the start.
std::string roff(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\''))
    out = "\\&" + out;
  return out;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z')
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  if (!s.empty() && s.back() == '.')
    s.pop_back();
  return s;
}

void write_page(std::ostream& out, const std::string& name, const std::string& version,
                const Usage& usage) {
  out << ".TH " << roff(upper(name)) << " 1 \"\" \"" << roff(name) << ' ' << roff(version)
      << "\" \"User Commands\"\n"
      << ".SH NAME\n"
      << roff(name) << " \\- " << roff(lower_first(usage.purpose)) << '\n'
      << ".SH SYNOPSIS\n"
      << ".B " << roff(name) << "\n[\\fIoptions\\fR]\n"
      << ".SH DESCRIPTION\n"
      << roff(usage.purpose) << '\n'
      << "All messages go to standard error; standard output stays empty.\n"
      << ".SH OPTIONS\n";
  for (const Option& o : usage.options) {
    out << ".TP\n";
    if (o.argument.empty())
      out << ".B " << roff(o.name) << '\n';
    else
      out << ".BI " << roff(o.name) << " \" " << roff(o.argument) << "\"\n";
    out << roff(o.text) << '\n';
  }
  // The NIfTI exporter reads no install-tree data and needs no KIV_ROOT.
  if (name == "kiv_source_space_to_nifti") {
    out << ".SH EXIT STATUS\n"
        << "0 after an image was written and for \\-\\-help and \\-\\-version; 1 after any "
           "failure, with nothing written.\n"
        << ".SH SEE ALSO\n"
        << ".B kiv_volume_source_space\n"
        << "makes the source spaces (with \\-\\-mri for \\-\\-at mri).\n";
    return;
  }
  out << ".SH ENVIRONMENT\n"
      << ".TP\n.B KIV_ROOT\n"
      << "The install root: the directory that holds share/kiv/icos.vsk, which the sphere "
         "is made from. When it is unset, the directory above the program's own is used.\n"
      << ".SH FILES\n"
      << ".TP\n.I share/kiv/icos.vsk\n"
      << "The icosahedron surface that the sphere is projected from, in the install root.\n"
      << ".SH EXIT STATUS\n"
      << "0 after a completed run and for \\-\\-version; 1 for \\-\\-help, without \\-\\-src, "
         "and after any failure.\n"
      << ".SH SEE ALSO\n"
      << ".B vesk_show\n"
      << "lists the tags of a written file (vesk_show \\-\\-help tells how).\n";
}

// "NAME version 1.11 compiled at ..." -> "1.11".
std::string version_of(const std::string& line) {
  const std::string word = " version ";
  const std::size_t at = line.find(word);
  if (at == std::string::npos)
    return "";
  const std::size_t from = at + word.size();
  return line.substr(from, line.find(' ', from) - from);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "make_man: %s\n", what.c_str());
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3)
    return fail("usage: make_man TOOL OUTPUT");
  const std::string tool = argv[1];
  const std::string name = tool.substr(tool.rfind('/') + 1);
  std::string help, version_line;
  int status = 0;
  if (!run(tool, "--help", help, status) || (status != 0 && status != 1))
    return fail(tool + " --help did not print its usage");
  Usage usage;
  if (!parse(help, usage))
    return fail("the usage text of " + tool + " is not in the expected form:\n" + help);
  if (!run(tool, "--version", version_line, status) || status != 0)
    return fail(tool + " --version failed");
  const std::string version = version_of(version_line);
  if (version.empty())
    return fail("no version in: " + version_line);
  std::ofstream out(argv[2], std::ios::trunc);
  write_page(out, name, version, usage);
  out.close();
  if (!out)
    return fail(std::string("cannot write ") + argv[2]);
  return 0;
}
