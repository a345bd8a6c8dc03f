# Mozilla User Preferences
/* Older header comment, with a user_pref("mail.accountmanager.accounts", "account9"); inside */
user_pref("mail.account.account1.server", "server1");
user_pref("mail.account.account3.server", "server3");
user_pref("mail.accountmanager.accounts", "account3,account1");
user_pref("mail.server.server1.hostname", "Local Folders");
user_pref("mail.server.server1.type", "none");
user_pref("mail.server.server3.hostname", "pop.first-name.example");
user_pref("mail.server.server3.realhostname", "pop.renamed.example");
user_pref("mail.server.server3.type", "pop3");
user_pref("mail.server.server3.userName", "bea");
user_pref("mail.server.server3.realuserName", "b\u00e9a \"b\" \\ o'k");
