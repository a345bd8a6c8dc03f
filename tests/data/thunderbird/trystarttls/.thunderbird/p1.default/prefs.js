user_pref("mail.account.account1.server", "server1");
user_pref("mail.accountmanager.defaultaccount", "account1");
user_pref("mail.server.server1.hostname", "pop.old-starttls.example");
user_pref("mail.server.server1.socketType", 1);
user_pref("mail.server.server1.type", "pop3");
user_pref("mail.server.server1.userName", "eve");
