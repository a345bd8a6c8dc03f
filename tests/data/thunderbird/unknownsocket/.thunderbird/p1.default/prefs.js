user_pref("mail.account.account1.server", "server1");
user_pref("mail.accountmanager.defaultaccount", "account1");
user_pref("mail.server.server1.hostname", "pop.future.example");
user_pref("mail.server.server1.port", 70000);
user_pref("mail.server.server1.socketType", 9);
user_pref("mail.server.server1.type", "pop3");
user_pref("mail.server.server1.userName", "fay");
