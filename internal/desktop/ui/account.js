// The workflow account: who is logged in (from the state), and the login and logout that the
// workflow screen and the account tab both offer.
import { KX, call, toast, sessionChanging } from "./core.js";
import { useState } from "./state.js";

export const user = () => (KX.state && KX.state.user) || null;

// A call made while the session changes may meet either session: the page's count moves on
// before the change and again once it has answered, so that such an answer is dropped.
async function changeSession(callName, params) {
  sessionChanging();
  try {
    return await call(callName, params);
  } finally {
    sessionChanging();
  }
}

export async function doLogin(phone, password) {
  const st = await changeSession("wf.login", { phone, password });
  if (!st) return false;
  useState(st);
  toast("Đăng nhập thành công", "done");
  if (st.user && st.user.mustChangePassword) toast("Bạn nên đổi mật khẩu ở Cấu hình ký số → Tài khoản.", "warn");
  return true;
}

export async function doLogout() {
  const st = await changeSession("wf.logout");
  if (st) useState(st);
  return st;
}
