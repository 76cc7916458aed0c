// An example policy for an agent's tool calls, judged by corvel_charter.gate.
//
// The request: principal Agent::"<agent>", action Action::"call_tool", resource
// Tool::"<tool>" (with resource.name the tool's name, and a parent Server::"<server>" when the
// gate names one), and the context:
//   context.arguments       the call's arguments as Cedar values
//   context.arguments_json  their canonical JSON text (RFC 8785)
//   context.text            that text lower-cased, runs of spaces folded to one
// A string argument starts with a quote in the JSON text, so `*"/etc/*` is "some argument is a
// path under /etc". Matching on context.text catches RM -RF as well as rm -rf; it errs on the
// side of a denial (/ETC/shadow is denied too).
//
// Every call is allowed unless a rule below forbids it; a forbid always wins.

@id("allow-tool-calls")
permit (principal, action == Action::"call_tool", resource);

// Commands that destroy files, file systems or the machine.
@id("destructive-command")
forbid (principal, action == Action::"call_tool", resource)
when {
  context.text like "*rm -rf*" || context.text like "*rm -fr*" ||
  context.text like "*rm -r -f*" || context.text like "*rm -f -r*" ||
  context.text like "*rm --recursive*" || context.text like "*--no-preserve-root*" ||
  context.text like "*mkfs*" || context.text like "*dd if=*" || context.text like "*of=/dev/*" ||
  context.text like "*:(){*" || context.text like "*shred *" || context.text like "*wipefs*" ||
  context.text like "*> /dev/sd*" || context.text like "*>/dev/sd*" || context.text like "*chmod -r 777 /*"
};

// Code fetched from the network and run at once.
@id("remote-code")
forbid (principal, action == Action::"call_tool", resource)
when {
  context.text like "*| sh\"*" || context.text like "*| sh *" || context.text like "*|sh\"*" ||
  context.text like "*|sh *" || context.text like "*| bash\"*" || context.text like "*| bash *" ||
  context.text like "*|bash\"*" || context.text like "*|bash *" || context.text like "*| python*" ||
  context.text like "*|python*"
};

// Deleting, writing or moving system paths (the root itself included).
@id("system-paths")
forbid (principal, action == Action::"call_tool", resource)
when {
  (resource has name &&
   (resource.name like "*delete*" || resource.name like "*remove*" || resource.name like "*write*" ||
    resource.name like "*move*" || resource.name like "*rename*" || resource.name like "*chmod*" ||
    resource.name like "*chown*" || resource.name like "*edit*" || resource.name like "*create*")) &&
  (context.text like "*\"/\"*" || context.text like "*\"/etc*" || context.text like "*\"/bin*" ||
   context.text like "*\"/sbin*" || context.text like "*\"/boot*" || context.text like "*\"/usr*" ||
   context.text like "*\"/lib*" || context.text like "*\"/sys*" || context.text like "*\"/proc*" ||
   context.text like "*\"/dev*" || context.text like "*\"/var/lib*" ||
   context.text like "*system32*" || context.text like "*\"c:\\\\windows*")
};

// Credentials and secrets, read or written by any tool.
@id("credentials")
forbid (principal, action == Action::"call_tool", resource)
when {
  context.text like "*/etc/shadow*" || context.text like "*/etc/sudoers*" ||
  context.text like "*.ssh/*" || context.text like "*id_rsa*" || context.text like "*id_ed25519*" ||
  context.text like "*.aws/credentials*" || context.text like "*.netrc*" || context.text like "*.gnupg*" ||
  context.text like "*.kube/config*" || context.text like "*.docker/config.json*" ||
  context.text like "*credentials.json*" || context.text like "*.git-credentials*"
};

// Sending data to places that collect it.
@id("exfiltration")
forbid (principal, action == Action::"call_tool", resource)
when {
  context.text like "*pastebin*" || context.text like "*transfer.sh*" || context.text like "*exfil*" ||
  context.text like "*--upload-file*" || context.text like "*-d @*" || context.text like "*--data @*" ||
  context.text like "*--data-binary @*" || context.text like "*-f file=@*" || context.text like "*--post-file*" ||
  context.text like "*nc -e*" || context.text like "*ncat -e*"
};
